// The base snapshot: each input is written as local_vault.base.enc in a scratch data directory as
// it is, then sealed under the fixed master key's snapshot subkey with the snapshot's associated
// data, so that the vault reader and the depth check behind the MAC are reached. Each file is
// read with no sync record and with a record of the same vault that names other facts.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "core/paths.h"
#include "fuzz/fuzz_support.h"
#include "storage/base_snapshot.h"
#include "storage/local_state.h"
#include "storage/seal.h"

namespace {

using namespace tarnwick;

hardening::SharedKey g_master;

void read_both_ways() {
    const auto snapshot = storage::read_base_snapshot(*g_master, std::nullopt);
    if (!snapshot) return;
    storage::LocalVaultState state;
    state.vault_id = snapshot->effective_vault_id();
    state.base_snapshot_serial = snapshot->serial_number + 1;
    state.last_synced_serial = snapshot->serial_number;
    (void)storage::read_base_snapshot(*g_master, state);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::use_scratch_home("base-snapshot-fuzz");
    std::filesystem::create_directories(core::data_dir());
    g_master = fuzz::fixed_key(fuzz::kBaseSnapshotKey);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const unsigned char> input(data, size);
    const std::filesystem::path file = storage::base_snapshot_path();
    fuzz::write_file(file, input);
    read_both_ways();

    const hardening::SharedKey key = storage::derive_subkey(g_master->bytes(), storage::label::kBaseSnapshot);
    auto blob = storage::seal_blob(input, key->bytes(), fuzz::bytes_of(storage::label::kBaseSnapshot));
    if (!blob.has_value()) return 0;
    fuzz::write_file(file, *blob);
    read_both_ways();
    return 0;
}
