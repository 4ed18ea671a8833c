/*
 * Opens a pull reader over the payload bytes; if that fails, Vault::read_from does not run.
 */
#include "storage/vault_payload.h"

#include "byte_text.h"

namespace tarnwick::storage {

Result<vault::Vault, json::Error> parse_vault(std::span<const unsigned char> bytes) {
    auto r = TRY(json::PullReader::open(byte_text::as_text(bytes)));
    return vault::Vault::read_from(r);
}

}  // namespace tarnwick::storage
