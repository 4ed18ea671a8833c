// The local sync state: each input is written as local_state.enc in a scratch data directory
// twice, once as it is (a damaged or foreign file, refused at the MAC or before) and once sealed
// under the fixed master key's state subkey, so that the record reader behind the MAC is reached.
// An accepted record must be written and read back as the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>

#include "core/paths.h"
#include "fuzz/fuzz_support.h"
#include "storage/local_state.h"
#include "storage/seal.h"

namespace {

using namespace tarnwick;

hardening::SharedKey g_master;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::use_scratch_home("local-state-fuzz");
    std::filesystem::create_directories(core::data_dir());
    g_master = fuzz::fixed_key(fuzz::kLocalStateKey);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const unsigned char> input(data, size);
    fuzz::write_file(core::local_state_path(), input);
    (void)storage::read_local_state(*g_master);

    const hardening::SharedKey key = storage::derive_subkey(g_master->bytes(), storage::label::kLocalState);
    auto blob = storage::seal_blob(input, key->bytes());
    if (!blob.has_value()) return 0;
    fuzz::write_file(core::local_state_path(), *blob);
    const auto state = storage::read_local_state(*g_master);
    if (!state) return 0;
    auto text = state->to_json();
    if (!text.has_value()) return 0;
    auto again = storage::parse_local_state(text->span());
    if (!again.has_value() || !(*again == *state)) std::abort();
    return 0;
}
