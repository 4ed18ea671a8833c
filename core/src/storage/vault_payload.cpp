#include "storage/vault_payload.h"

namespace tarnwick::storage {

Result<vault::Vault, json::Error> parse_vault(std::span<const unsigned char> bytes) {
    auto r = TRY(json::PullReader::open(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    return vault::Vault::read_from(r);
}

}  // namespace tarnwick::storage
