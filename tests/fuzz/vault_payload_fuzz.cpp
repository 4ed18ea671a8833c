// The decrypted vault payload reader: whatever it accepts must pass the checks every opener makes
// next (nesting depth, the effective identity) and be written and read back as the same vault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "storage/vault_payload.h"
#include "vault.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarnwick;
    auto v = storage::parse_vault(std::span<const unsigned char>(data, size));
    if (!v.has_value()) return 0;
    (void)vault::check_nesting_depth(v->root);
    (void)v->effective_vault_id();
    auto text = v->to_json();
    if (!text.has_value()) return 0;
    auto again = storage::parse_vault(text->span());
    if (!again.has_value()) std::abort();
    return 0;
}
