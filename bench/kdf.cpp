// One master-key derivation against a bare libargon2 call with the same parameters and threads.
#include "storage/kdf.h"

#include <argon2.h>

#include <array>
#include <cstdlib>
#include <string_view>

#include "bench_util.h"

using namespace tarnwick;

namespace {

// Times storage::derive_master_key_normalized beside argon2id_ctx on one password, once for each
// parameter set main passes in. A failure on either side aborts, so a derivation that stopped
// early never counts as a fast one. The verdicts, taken against a limit of 1.10, become the exit
// status.
bool run(const char* name, const storage::KdfParams& p) {
    const std::string_view pw = "correct horse battery staple";
    const std::string salt_text = "c29tZXNhbHRzb21lc2FsdA";
    const unsigned char salt[16] = {'s', 'o', 'm', 'e', 's', 'a', 'l', 't', 's', 'o', 'm', 'e', 's', 'a', 'l', 't'};
    const auto prepared = storage::parse_salt_text(salt_text);
    const auto c = bench::compare(
        5,
        [&] {
            auto key = storage::derive_master_key_normalized(pw, *prepared, p);
            if (!key.has_value()) std::abort();
        },
        [&] {
            std::array<unsigned char, 32> out;
            // Zeroed flags keep libargon2 from clearing the password, which here points into a
            // read-only string literal despite the const_cast.
            argon2_context ctx{};
            ctx.out = out.data();
            ctx.outlen = out.size();
            ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(pw.data()));
            ctx.pwdlen = static_cast<std::uint32_t>(pw.size());
            ctx.salt = const_cast<std::uint8_t*>(salt);
            ctx.saltlen = sizeof salt;
            ctx.t_cost = p.t_cost;
            ctx.m_cost = p.m_cost;
            // Lanes change the derived key, threads only the speed: with p_cost 4, four threads
            // fill four lanes.
            ctx.lanes = ctx.threads = p.p_cost;
            ctx.version = ARGON2_VERSION_13;
            if (argon2id_ctx(&ctx) != ARGON2_OK) std::abort();
        });
    return bench::report(name, c, 1.10);
}

}  // namespace

int main() {
    bool ok = run("derive recommended 65536/3/1", storage::KdfParams::recommended());
    // &= does not short-circuit, so this set runs even after the first fails.
    ok &= run("derive four lanes 65536/3/4", {"argon2id", 65536, 3, 4});
    return ok ? 0 : 1;
}
