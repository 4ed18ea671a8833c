// libgcrypt's one-time setup, shared by every module that calls it (the Password Safe ciphers,
// the vault's bulk decryption).
#pragma once

namespace tarnwick {

// libgcrypt must be told once, before any other call, that it runs without its own secure heap:
// our buffers are wiped by us, and a secure heap would need privileges the program does not have.
void gcrypt_init();

}  // namespace tarnwick
