#include "storage/vault_payload.h"

namespace tarnwick::storage {

Result<vault::Vault, json::Error> parse_vault(std::span<const unsigned char> bytes) {
    auto v = TRY(json::parse(bytes));
    return vault::Vault::from_value(v);
}

}  // namespace tarnwick::storage
