/*
 * Puts one generated password into both password buffers of the entry form.
 */
#include "state/vault_modal.h"

#include <algorithm>

namespace tarnwick::state {

void EntryFormBuffers::use_generated_password(const SecretString& generated) {
    for (SecretString* buffer : {&password, &confirm}) {
        buffer->clear();
        // A 12-byte password reserves 256 bytes, a 300-byte one 300.
        buffer->reserve(std::max(kSecretReserve, generated.size()));
        buffer->assign(generated.data(), generated.size());
    }
}

}  // namespace tarnwick::state
