// Sealing and opening a 1 MiB payload against the raw libsodium calls. Both sides get fresh
// output buffers for every call, as any caller that keeps its results must; what is left is the
// cost of the sealing layer itself: the key copy, the zero-filled outputs and the wipe on release.
#include "storage/seal.h"

#include <sodium.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "bench_util.h"

using namespace tarnwick;

int main() {
    if (sodium_init() < 0) return 1;
    constexpr std::size_t kSize = 1 << 20;
    std::vector<unsigned char> plain(kSize, 0x5a);
    hardening::KeyBytes key;
    randombytes_buf(key.data(), key.size());

    const auto c = bench::compare(
        20,
        [&] {
            auto blob = storage::seal_blob(plain, key);
            auto opened = storage::open_blob(*blob, key);
            if (!opened.has_value()) std::abort();
        },
        [&] {
            unsigned long long clen = 0, mlen = 0;
            std::unique_ptr<unsigned char[]> raw_blob(new unsigned char[kSize + 40]);
            randombytes_buf(raw_blob.get(), 24);
            crypto_aead_xchacha20poly1305_ietf_encrypt(raw_blob.get() + 24, &clen, plain.data(), kSize, nullptr, 0,
                                                       nullptr, raw_blob.get(), key.data());
            std::unique_ptr<unsigned char[]> raw_plain(new unsigned char[kSize]);
            if (crypto_aead_xchacha20poly1305_ietf_decrypt(raw_plain.get(), &mlen, nullptr, raw_blob.get() + 24, clen,
                                                           nullptr, 0, raw_blob.get(), key.data()) != 0)
                std::abort();
        });
    return bench::report("seal+open 1 MiB", c, 1.20) ? 0 : 1;
}
