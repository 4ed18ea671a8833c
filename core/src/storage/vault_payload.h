// Reading the decrypted vault payload: the bytes that every vault file seals (local file, base
// snapshot, cloud copy, backup export) turned into a Vault. Decrypting and file access are not here.
#pragma once

#include <span>

#include "json/pull.h"
#include "result.h"
#include "vault.h"

namespace tarnwick::storage {

// Exactly one JSON object of the Vault shape, optionally followed by JSON white space. Every
// scratch buffer of the reader is wiped, on failure too.
Result<vault::Vault, json::Error> parse_vault(std::span<const unsigned char> bytes);

}  // namespace tarnwick::storage
