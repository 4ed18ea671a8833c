// Password Safe V3: key stretching and the key check, Twofish (libgcrypt) for the stored keys and
// the field stream, the HMAC (libsodium) over the field data, then records to folders.
#include "import/password_safe.h"

#include <fcntl.h>
#include <gcrypt.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "fsutil.h"
#include "gcrypt_init.h"
#include "scope_guard.h"
#include "utf8.h"

// TRY for the steps that yield nothing but may fail.
#define RETURN_IF_ERROR(expr)                                                              \
    do {                                                                                   \
        auto _step_result = (expr);                                                        \
        if (!_step_result.has_value()) return ::tl::make_unexpected(_step_result.error()); \
    } while (0)

namespace tarnwick::import {

namespace {

// Twofish's block size, and also the step in which the field stream is read: a field always takes
// up a whole number of these blocks.
constexpr std::size_t kBlock = 16;
constexpr std::size_t kHashBytes = 32;
// 16 bytes of marker plus 32 of HMAC. Both stand unencrypted after the field stream, so
// open_psafe3 subtracts them before it decrypts.
constexpr std::size_t kTrailerBytes = 48;  // end marker and HMAC
// A field's first block spends 4 bytes on the length and 1 on the type, which leaves 16 - 5 = 11
// for data.
constexpr std::size_t kFirstBlockData = 11;
// Closes the header and also each record; import_from looks at the type alone and ignores any data
// that comes with it.
constexpr std::uint8_t kEndType = 0xff;

// is_end_marker compares kBlock bytes, so a shorter marker would be read past its end.
static_assert(kPsafe3EndMarker.size() == kBlock);
// Buffers of kHashBytes are handed to libsodium as digest outputs, so its sizes must agree with
// ours.
static_assert(crypto_auth_hmacsha256_BYTES == kHashBytes && crypto_hash_sha256_BYTES == kHashBytes);

// Least significant byte first: 10 27 00 00 gives 0x2710, which is 10000. Each byte is widened
// before the shift, because a plain int could not hold a high byte moved up by 24.
std::uint32_t le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Used on two kinds of data: the raw trailer while opening, and blocks of the body while fields
// are read. The marker is never decrypted, so the same comparison serves both.
bool is_end_marker(const unsigned char* block) { return std::memcmp(block, kPsafe3EndMarker.data(), kBlock) == 0; }

// A Twofish handle that is always closed (libgcrypt wipes the key schedule on close).
class Twofish {
  public:
    Twofish() = default;
    ~Twofish() {
        // The handle is null if open was never called or gcry_cipher_open failed.
        if (h_) gcry_cipher_close(h_);
    }
    // A copy would share the handle, and both destructors would close it.
    Twofish(const Twofish&) = delete;
    Twofish& operator=(const Twofish&) = delete;

    // Must succeed before any other method is used; CBC also needs set_iv before the first
    // decrypt. If only the key is refused, h_ stays set and the destructor closes it.
    Result<void, Psafe3Error> open(int mode, std::span<const unsigned char> key) {
        if (gcry_cipher_open(&h_, GCRY_CIPHER_TWOFISH, mode, 0) != 0) {
            h_ = nullptr;
            return fail(Psafe3Error::of(Psafe3Error::Kind::InvalidCipherKey));
        }
        if (gcry_cipher_setkey(h_, key.data(), key.size()) != 0)
            return fail(Psafe3Error::of(Psafe3Error::Kind::InvalidCipherKey));
        return {};
    }
    Result<void, Psafe3Error> set_iv(std::span<const unsigned char> iv) {
        if (gcry_cipher_setiv(h_, iv.data(), iv.size()) != 0)
            return fail(Psafe3Error::of(Psafe3Error::Kind::InvalidCipherKey));
        return {};
    }
    // Works on whole blocks only, as no padding scheme is involved. `out` needs room for n bytes;
    // open_psafe3 uses this to unwrap the two 32-byte keys, two blocks each.
    Result<void, Psafe3Error> decrypt(unsigned char* out, const unsigned char* in, std::size_t n) {
        if (n % kBlock != 0 || gcry_cipher_decrypt(h_, out, n, in, n) != 0)
            return fail(Psafe3Error::of(Psafe3Error::Kind::DecryptionError));
        return {};
    }
    Result<void, Psafe3Error> decrypt_in_place(unsigned char* buf, std::size_t n) {
        if (n % kBlock != 0) return fail(Psafe3Error::of(Psafe3Error::Kind::DecryptionError));
        // An empty buffer counts as decrypted without a call to libgcrypt, so its data pointer is
        // never used.
        if (n == 0) return {};
        // A null input of length 0 is libgcrypt's way of asking for decryption in place, which
        // avoids a second buffer full of plaintext.
        if (gcry_cipher_decrypt(h_, buf, n, nullptr, 0) != 0)
            return fail(Psafe3Error::of(Psafe3Error::Kind::DecryptionError));
        return {};
    }

  private:
    gcry_cipher_hd_t h_ = nullptr;
};

// Fills `out` completely; a short read is the unexpected end of the data.
Result<void, Psafe3Error> read_exact(Psafe3Source& src, std::span<unsigned char> out) {
    std::size_t got = 0;
    while (got < out.size()) {
        // A source may deliver less than asked for, so each round requests only the part still
        // unfilled.
        auto n = src.read(out.subspan(got));
        if (!n.has_value()) return fail(Psafe3Error::os_error(n.error()));
        // Zero bytes for a non-empty request means the end; without this check the loop would
        // never finish.
        if (*n == 0) return fail(Psafe3Error::unexpected_eof());
        got += *n;
    }
    return {};
}

// One successful read, which may be short; 0 means end of file. A call interrupted by a signal is
// repeated, and any other errno goes back to the caller as the error value.
Result<std::size_t, int> read_fd(int fd, std::span<unsigned char> out) {
    for (;;) {
        const ssize_t n = ::read(fd, out.data(), out.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return fail(errno);
    }
}

}  // namespace

// The free functions below reach the reader's state through this struct. It hands out references,
// so moving `pos` or feeding the HMAC changes the reader itself and carries over to the next call.
struct Psafe3ReaderAccess {
    static SecretBytes& data(Psafe3Reader& r) { return r.data_; }
    static std::size_t& pos(Psafe3Reader& r) { return r.pos_; }
    static Psafe3Hmac& hmac(Psafe3Reader& r) { return r.hmac_; }
};

// --- errors ---------------------------------------------------------------------------------

Psafe3Error Psafe3Error::os_error(int err) {
    // The number is stored beside the text because user_text chooses its wording by it: nonzero is
    // a failed read, zero a file that ended early.
    return {Kind::IoError, "Os { code: " + std::to_string(err) + ", message: \"" + std::strerror(err) + "\" }", err};
}

// Bare names of the kinds; only IoError carries detail. With no default case, a compiler that
// warns about switches can point out a newly added kind, and the final return covers values
// outside the enum.
std::string debug_string(const Psafe3Error& e) {
    using K = Psafe3Error::Kind;
    switch (e.kind) {
        case K::InvalidTag:
            return "InvalidTag";
        case K::InvalidPassword:
            return "InvalidPassword";
        case K::InvalidHeader:
            return "InvalidHeader";
        case K::InvalidCipherKey:
            return "InvalidCipherKey";
        case K::IoError:
            return "IoError(" + e.io_detail + ")";
        case K::MacError:
            return "MacError(MacError)";
        case K::InvalidLength:
            return "InvalidLength";
        case K::DecryptionError:
            return "DecryptionError";
    }
    return "Unknown";
}

// Wording for the person importing, without a prefix. The helpers below and import_from put the
// failed step in front of it.
std::string user_text(const Psafe3Error& e) {
    using K = Psafe3Error::Kind;
    switch (e.kind) {
        case K::InvalidTag:
            return "not a Password Safe database";
        case K::InvalidPassword:
            return "the password does not open this database";
        case K::InvalidHeader:
            return "the file is damaged (unexpected header)";
        case K::InvalidCipherKey:
            return "the file is damaged (unusable key)";
        case K::IoError:
            if (e.errnum != 0) return "the file could not be read (" + std::string(std::strerror(e.errnum)) + ")";
            return "the file ends too soon";
        case K::MacError:
            return "the file has been changed or damaged (integrity check failed)";
        case K::InvalidLength:
            return "the file is damaged (wrong field length)";
        case K::DecryptionError:
            return "the file is damaged (does not decrypt)";
    }
    return "the file is damaged";
}

std::string header_field_error(const Psafe3Error& e) { return "Failed to read header field: " + user_text(e); }
std::string record_field_error(const Psafe3Error& e) { return "Failed to read record field: " + user_text(e); }
std::string invalid_record_field_error(const Psafe3Error& e) { return "Invalid record field: " + user_text(e); }
std::string verification_error(const Psafe3Error& e) { return "Database verification failed: " + user_text(e); }

// --- sources ----------------------------------------------------------------------------------

Result<std::size_t, int> Psafe3FileSource::read(std::span<unsigned char> out) {
    // Answered before the buffer is looked at, so an empty request never causes a read from the
    // descriptor.
    if (out.empty()) return std::size_t{0};
    // The descriptor is read only once the buffer is used up, otherwise bytes would come out of
    // order. With 100 bytes buffered, a request for 65536 returns those 100, and the next request
    // goes on to the file.
    if (start_ == end_) {
        // Large requests bypass the buffer rather than being copied through it.
        if (out.size() >= buf_.size()) return read_fd(fd_, out);
        // On failure start_ and end_ still equal each other, so the buffer keeps counting as
        // empty.
        auto n = read_fd(fd_, buf_);
        if (!n.has_value()) return n;
        start_ = 0;
        end_ = *n;
        if (end_ == 0) return std::size_t{0};
    }
    const std::size_t n = std::min(out.size(), end_ - start_);
    std::memcpy(out.data(), buf_.data() + start_, n);
    start_ += n;
    return n;
}

Result<std::size_t, int> Psafe3MemorySource::read(std::span<unsigned char> out) {
    const std::size_t n = std::min(out.size(), bytes_.size() - pos_);
    // The copy is skipped at the end of the data or for an empty request, when a pointer could be
    // null; the 0 returned then is the end signal read_exact expects.
    if (n) std::memcpy(out.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
}

// --- HMAC -------------------------------------------------------------------------------------

struct Psafe3Hmac::State {
    // Derived from the HMAC key. Because the destructor wipes it, resetting or replacing st_ is
    // enough to get rid of it.
    crypto_auth_hmacsha256_state st;
    ~State() { sodium_memzero(&st, sizeof st); }
};

// These are defaulted here and not where the class is declared, since destroying st_ needs the
// complete State type.
Psafe3Hmac::Psafe3Hmac() = default;
Psafe3Hmac::~Psafe3Hmac() = default;
Psafe3Hmac::Psafe3Hmac(Psafe3Hmac&&) noexcept = default;
Psafe3Hmac& Psafe3Hmac::operator=(Psafe3Hmac&&) noexcept = default;

// Does nothing once the state is gone, that is after finish_and_compare or a move out of this
// object.
void Psafe3Hmac::update(std::span<const unsigned char> bytes) {
    if (st_ && !bytes.empty()) crypto_auth_hmacsha256_update(&st_->st, bytes.data(), bytes.size());
}

// Works once: the state is consumed, and a later call returns false. sodium_memcmp takes the same
// time wherever the first difference lies.
bool Psafe3Hmac::finish_and_compare(std::span<const unsigned char, 32> stored) {
    if (!st_) return false;
    unsigned char mac[kHashBytes];
    crypto_auth_hmacsha256_final(&st_->st, mac);
    const bool equal = sodium_memcmp(mac, stored.data(), kHashBytes) == 0;
    sodium_memzero(mac, sizeof mac);
    st_.reset();
    return equal;
}

// The result is ready for update calls; open_psafe3 moves it into the reader, which feeds it field
// by field.
Result<Psafe3Hmac, Psafe3Error> init_psafe3_hmac(std::span<const unsigned char> l_key) {
    crypto_init();
    Psafe3Hmac h;
    h.st_ = std::make_unique<Psafe3Hmac::State>();
    if (crypto_auth_hmacsha256_init(&h.st_->st, l_key.data(), l_key.size()) != 0)
        return fail(Psafe3Error::of(Psafe3Error::Kind::InvalidCipherKey));
    return h;
}

// --- opening ----------------------------------------------------------------------------------

SecretBytes stretch_psafe3_key(std::span<const unsigned char, 32> salt, std::uint32_t iterations,
                               std::span<const unsigned char> password) {
    crypto_init();
    SecretBytes x(kHashBytes);
    x.resize(kHashBytes);
    crypto_hash_sha256_state st;
    crypto_hash_sha256_init(&st);
    // Password first, then salt: the order is part of the format, and swapping them would make
    // every password fail.
    crypto_hash_sha256_update(&st, password.data(), password.size());
    crypto_hash_sha256_update(&st, salt.data(), salt.size());
    crypto_hash_sha256_final(&st, x.data());
    sodium_memzero(&st, sizeof st);
    // Hashing in place is safe: libsodium reads the whole input before it writes the digest.
    for (std::uint32_t i = 0; i < iterations; ++i) crypto_hash_sha256(x.data(), x.data(), kHashBytes);
    // With 2048 iterations the loop brings the total to 2049 hashes, counting the one over
    // password and salt. With 0 iterations that first hash is the result. open_psafe3 hashes once
    // more for its comparison.
    return x;
}

Result<Psafe3Reader, Psafe3Error> open_psafe3(Psafe3Source& source, std::span<const unsigned char> password) {
    using K = Psafe3Error::Kind;
    // The prefix is read strictly in file order: tag 4, salt 32, iterations 4, stored hash 32,
    // wrapped keys 32 + 32, IV 16, together 152 bytes. Then the password is checked, the keys are
    // unwrapped, and the rest is read and decrypted. Success does not yet mean the contents are
    // intact; that is settled by verify_psafe3_hmac after all fields have been read.
    crypto_init();
    gcrypt_init();

    unsigned char tag[4];
    // A file too short for a tag, or one that fails on this first read, is reported like a wrong
    // tag: not a Password Safe database.
    if (!read_exact(source, tag).has_value() || std::memcmp(tag, kPsafe3Tag.data(), sizeof tag) != 0)
        return fail(Psafe3Error::of(K::InvalidTag));

    std::array<unsigned char, 32> salt;
    unsigned char iter_le[4];
    RETURN_IF_ERROR(read_exact(source, salt));
    RETURN_IF_ERROR(read_exact(source, iter_le));
    const std::uint32_t iterations = le32(iter_le);
    // Checked before stretching, because the count comes from the file and could otherwise demand
    // up to 4294967295 rounds.
    if (iterations > kPsafe3MaxIterations) return fail(Psafe3Error::of(K::InvalidHeader));

    unsigned char stored_hash[kHashBytes];
    unsigned char b1b2[32];
    unsigned char b3b4[32];
    unsigned char iv[kBlock];
    RETURN_IF_ERROR(read_exact(source, stored_hash));
    RETURN_IF_ERROR(read_exact(source, b1b2));
    RETURN_IF_ERROR(read_exact(source, b3b4));
    RETURN_IF_ERROR(read_exact(source, iv));

    const SecretBytes x = stretch_psafe3_key(salt, iterations, password);
    unsigned char x_hash[kHashBytes];
    // The file stores the hash of the stretched key, not the key itself, since x is what unwraps
    // the two keys below.
    crypto_hash_sha256(x_hash, x.data(), x.size());
    const bool password_ok = sodium_memcmp(x_hash, stored_hash, kHashBytes) == 0;
    sodium_memzero(x_hash, sizeof x_hash);
    if (!password_ok) return fail(Psafe3Error::of(K::InvalidPassword));

    // The first key decrypts the field stream, the second keys the HMAC.
    SecretBytes k_key;
    SecretBytes l_key;
    k_key.resize(32);
    l_key.resize(32);
    {
        // The block scope closes this handle, and with it the key schedule made from x, before the
        // body is read.
        Twofish ecb;
        RETURN_IF_ERROR(ecb.open(GCRY_CIPHER_MODE_ECB, x.span()));
        RETURN_IF_ERROR(ecb.decrypt(k_key.data(), b1b2, sizeof b1b2));
        RETURN_IF_ERROR(ecb.decrypt(l_key.data(), b3b4, sizeof b3b4));
    }
    Twofish cbc;
    RETURN_IF_ERROR(cbc.open(GCRY_CIPHER_MODE_CBC, k_key.span()));
    RETURN_IF_ERROR(cbc.set_iv(iv));
    Psafe3Hmac hmac = TRY(init_psafe3_hmac(l_key.span()));

    // One byte past the limit tells an oversized file from one exactly at it.
    SecretBytes body;
    for (;;) {
        const std::size_t have = body.size();
        if (have > kPsafe3MaxBody) break;
        // For a body exactly at the limit, this asks for 1 more byte, gets 0 and accepts the size.
        // One byte over gives limit + 1, which ends the loop above and is refused below.
        const std::size_t want = std::min<std::size_t>(64 * 1024, kPsafe3MaxBody + 1 - have);
        body.resize(have + want);
        auto n = source.read(std::span<unsigned char>(body.data() + have, want));
        if (!n.has_value()) return fail(Psafe3Error::os_error(n.error()));
        // Cuts off the part the read did not fill. It has to come before the end test, or the
        // last, empty read would leave up to 64 KiB of filler in the body.
        body.resize(have + *n);
        if (*n == 0) break;
    }
    // The subtraction that follows depends on this: a body shorter than the trailer would wrap
    // around to a huge stream length.
    if (body.size() < kPsafe3MinBody || body.size() > kPsafe3MaxBody) return fail(Psafe3Error::of(K::InvalidLength));

    // In a body of 208 bytes the stream is 160 long, the marker starts at 160 and the HMAC at 176.
    const std::size_t stream = body.size() - kTrailerBytes;
    if (!is_end_marker(body.data() + stream)) return fail(Psafe3Error::of(K::InvalidHeader));
    // Only the stream is decrypted, so the marker and HMAC behind it stay as stored. A stream that
    // is not a multiple of 16 fails here as DecryptionError.
    RETURN_IF_ERROR(cbc.decrypt_in_place(body.data(), stream));

    return Psafe3Reader(std::move(body), std::move(hmac), iterations);
}

// --- fields -----------------------------------------------------------------------------------

Result<std::optional<Psafe3Field>, Psafe3Error> read_psafe3_field(Psafe3Reader& reader) {
    using K = Psafe3Error::Kind;
    // The body is already decrypted, so reading a field only moves a cursor over it. Each call
    // continues where the last one stopped and adds what it read to the HMAC, which is why fields
    // must be read in order, each once.
    const SecretBytes& data = Psafe3ReaderAccess::data(reader);
    std::size_t& pos = Psafe3ReaderAccess::pos(reader);
    const std::size_t size = data.size();

    // The first test keeps the subtraction from wrapping. Setting the position to the end makes
    // later calls fail the same way.
    if (pos > size || size - pos < kBlock) {
        pos = size;
        return fail(Psafe3Error::unexpected_eof());
    }
    unsigned char block[kBlock];
    std::memcpy(block, data.data() + pos, kBlock);
    pos += kBlock;
    // The block holds plaintext, and the guard wipes it on every way out, errors included.
    const ScopeGuard wipe_block([&] { sodium_memzero(block, sizeof block); });

    // No field, and no error: the stream is over. The position now stands on the stored HMAC,
    // where verify_psafe3_hmac expects it.
    if (is_end_marker(block)) return std::optional<Psafe3Field>{};

    const std::size_t length = le32(block);
    const std::size_t left = size - pos;
    // The length is checked against what is left before anything is reserved. With 32 bytes
    // remaining after this block, at most 11 + 32 = 43 are accepted.
    if (length > kPsafe3MaxFieldData || length > kFirstBlockData + left) return fail(Psafe3Error::of(K::InvalidLength));

    Psafe3Field field;
    field.type = block[4];
    field.data.reserve(length);
    const std::size_t first = std::min(length, kFirstBlockData);
    field.data.append(block + 5, first);
    while (field.data.size() < length) {
        if (size - pos < kBlock) {
            pos = size;
            return fail(Psafe3Error::unexpected_eof());  // field.data wipes itself on the way out
        }
        // A field of 20 bytes takes 11 from its first block and 9 from the second. The other 7
        // bytes are padding, yet the position still moves a whole block.
        const std::size_t take = std::min(kBlock, length - field.data.size());
        field.data.append(data.data() + pos, take);
        pos += kBlock;
    }
    // The HMAC covers the data alone, without length, type or padding. Header fields count too, so
    // a field that bypassed this function would make the final check fail.
    Psafe3ReaderAccess::hmac(reader).update(field.data.span());
    return std::optional<Psafe3Field>(std::move(field));
}

// Bytes that are not UTF-8 are reported as DecryptionError. The text is a new copy; the parameter
// is owned here and goes away on return.
Result<SecretString, Psafe3Error> psafe3_text_field(SecretBytes data) {
    if (!utf8::is_valid(data.view())) return fail(Psafe3Error::of(Psafe3Error::Kind::DecryptionError));
    return SecretString(reinterpret_cast<const char*>(data.data()), data.size());
}

namespace {

// Little-endian, and the size must match exactly: 0e 03 with width 2 gives 0x030e, or 782. The
// width must not exceed 4, as the result has 32 bits.
Result<std::uint32_t, Psafe3Error> fixed_number(const SecretBytes& data, std::size_t width) {
    if (data.size() != width) return fail(Psafe3Error::of(Psafe3Error::Kind::InvalidLength));
    std::uint32_t n = 0;
    for (std::size_t i = 0; i < width; ++i) n |= static_cast<std::uint32_t>(data[i]) << (8 * i);
    return n;
}

Result<SecretBytes, Psafe3Error> fixed_bytes(SecretBytes data, std::size_t width) {
    if (data.size() != width) return fail(Psafe3Error::of(Psafe3Error::Kind::InvalidLength));
    return data;
}

// 0x04 is left out of the ranges because it is a four-byte number, handled before this test is
// made.
bool is_header_text(std::uint8_t t) {
    return t == 0x02 || t == 0x03 || (t >= 0x05 && t <= 0x0b) || (t >= 0x0f && t <= 0x12);
}

// Text that the import does not keep. It is still checked as UTF-8, so an invalid one stops the
// import like a bad title would.
bool is_record_other_text(std::uint8_t t) {
    switch (t) {
        case 0x0e:
        case 0x0f:
        case 0x10:
        case 0x12:
        case 0x14:
        case 0x16:
        case 0x18:
        case 0x1c:
        case 0x1d:
        case 0x1e:
        case 0x1f:
        case 0x20:
            return true;
        default:
            return false;
    }
}

}  // namespace

// Sorts a field by type and checks its width or encoding. In this file only read_psafe3_version
// calls it; import_from discards the remaining header fields unparsed.
Result<Psafe3HeaderField, Psafe3Error> parse_psafe3_header_field(std::uint8_t type, SecretBytes data) {
    using H = Psafe3HeaderField::Kind;
    Psafe3HeaderField f;
    f.type = type;
    if (type == 0x00) {
        f.kind = H::Version;
        f.number = TRY(fixed_number(data, 2));
    } else if (type == 0x01) {
        f.kind = H::Uuid;
        f.bytes = TRY(fixed_bytes(std::move(data), 16));
    } else if (type == 0x04 || type == 0x13) {
        f.kind = H::Integer;
        f.number = TRY(fixed_number(data, 4));
    } else if (is_header_text(type)) {
        f.kind = H::Text;
        f.text = TRY(psafe3_text_field(std::move(data)));
    } else if (type == kEndType) {
        f.kind = H::EndOfHeader;
    } else {
        // An unknown type is passed on as bytes and is no error, so unfamiliar fields do not stop
        // a reader.
        f.kind = H::Raw;
        f.bytes = std::move(data);
    }
    return f;
}

Result<Psafe3RecordField, Psafe3Error> parse_psafe3_record_field(std::uint8_t type, SecretBytes data) {
    using R = Psafe3RecordField::Kind;
    Psafe3RecordField f;
    f.type = type;
    // The TRY inside returns from the lambda only, so each call is wrapped in RETURN_IF_ERROR to
    // leave the parser as well. It moves `data` away and can therefore run once per field.
    auto text = [&](R kind) -> Result<void, Psafe3Error> {
        f.kind = kind;
        f.text = TRY(psafe3_text_field(std::move(data)));
        return {};
    };
    switch (type) {
        case 0x01:
            f.kind = R::Uuid;
            f.bytes = TRY(fixed_bytes(std::move(data), 16));
            break;
        case 0x02:
            RETURN_IF_ERROR(text(R::Group));
            break;
        case 0x03:
            RETURN_IF_ERROR(text(R::Title));
            break;
        case 0x04:
            RETURN_IF_ERROR(text(R::Username));
            break;
        case 0x05:
            RETURN_IF_ERROR(text(R::Notes));
            break;
        case 0x06:
            RETURN_IF_ERROR(text(R::Password));
            break;
        case 0x0d:
            RETURN_IF_ERROR(text(R::Url));
            break;
        case 0x07:
        case 0x08:
        case 0x09:
        case 0x0a:
        case 0x0c:
            // Times are accepted only as four-byte numbers; any other length is InvalidLength.
            f.kind = R::Time;
            f.number = TRY(fixed_number(data, 4));
            break;
        case 0x11:
        case 0x19:
            f.kind = R::Integer;
            f.number = TRY(fixed_number(data, 4));
            break;
        case 0x13:
        case 0x17:
            f.kind = R::Integer;
            f.number = TRY(fixed_number(data, 2));
            break;
        case 0x15:
            f.kind = R::Integer;
            f.number = TRY(fixed_number(data, 1));
            break;
        case kEndType:
            f.kind = R::EndOfRecord;
            break;
        default:
            if (is_record_other_text(type)) {
                RETURN_IF_ERROR(text(R::OtherText));
            } else {
                f.kind = R::Raw;
                f.bytes = std::move(data);
            }
    }
    return f;
}

// Must be the first read after opening: the format puts the version first, and any other type
// there, or an immediate end marker, is InvalidHeader.
Result<std::uint16_t, Psafe3Error> read_psafe3_version(Psafe3Reader& reader) {
    auto field = TRY(read_psafe3_field(reader));
    if (!field) return fail(Psafe3Error::of(Psafe3Error::Kind::InvalidHeader));
    auto parsed = TRY(parse_psafe3_header_field(field->type, std::move(field->data)));
    const bool is_version = parsed.kind == Psafe3HeaderField::Kind::Version;
    // Nothing is lost in the cast, since a version field is exactly two bytes. For other kinds the
    // value is discarded below.
    const auto version = static_cast<std::uint16_t>(parsed.number);
    wipe_psafe3_field(parsed);
    if (!is_version) return fail(Psafe3Error::of(Psafe3Error::Kind::InvalidHeader));
    return version;
}

// Call it only after read_psafe3_field has returned the end marker; earlier, the position would
// not be on the HMAC and the sum would be incomplete. A second call fails, as no bytes are left.
Result<void, Psafe3Error> verify_psafe3_hmac(Psafe3Reader& reader) {
    const SecretBytes& data = Psafe3ReaderAccess::data(reader);
    std::size_t& pos = Psafe3ReaderAccess::pos(reader);
    if (pos > data.size() || data.size() - pos < kHashBytes) return fail(Psafe3Error::unexpected_eof());
    const std::span<const unsigned char, 32> stored(data.data() + pos, kHashBytes);
    pos += kHashBytes;
    // The HMAC must be the very last thing in the body; anything after it is refused.
    if (pos != data.size()) return fail(Psafe3Error::of(Psafe3Error::Kind::InvalidLength));
    if (!Psafe3ReaderAccess::hmac(reader).finish_and_compare(stored))
        return fail(Psafe3Error::of(Psafe3Error::Kind::MacError));
    return {};
}

// Clears the contents only; type and kind keep their values.
void wipe_psafe3_field(Psafe3HeaderField& field) noexcept {
    field.number = 0;
    field.bytes.clear();
    field.text.clear();
}

void wipe_psafe3_field(Psafe3RecordField& field) noexcept {
    field.number = 0;
    field.bytes.clear();
    field.text.clear();
}

// --- the import -------------------------------------------------------------------------------

namespace {

// The group's folder path: pieces split on every ".", the ones past the 14th joined back into the
// 15th so that no import nests deeper than 15 levels below its root.
std::vector<std::string_view> group_path(std::string_view group) {
    // Empty pieces are kept: "a..b" gives "a", "" and "b". The pieces are views into `group`, so
    // they are valid only while that text lives.
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = group.find('.', start);
        if (dot == std::string_view::npos) {
            pieces.push_back(group.substr(start));
            break;
        }
        pieces.push_back(group.substr(start, dot - start));
        start = dot + 1;
    }
    if (pieces.size() > kPsafe3MaxGroupLevels) {
        // The 15th piece starts where the 15th piece began in the text and runs to its end.
        const std::size_t offset = static_cast<std::size_t>(pieces[kPsafe3MaxGroupLevels - 1].data() - group.data());
        // With 17 pieces the first 14 stay, and the last becomes "p15.p16.p17" with its dots
        // intact.
        pieces.resize(kPsafe3MaxGroupLevels - 1);
        pieces.push_back(group.substr(offset));
    }
    return pieces;
}

// Finds the first subfolder with exactly this name, case included, or adds one. The reference
// points into the parent's list and may dangle once another subfolder is added there; build_tree
// only walks downwards, so it never holds one across such a change.
vault::Folder& child_named(vault::Folder& parent, std::string_view name) {
    for (vault::Folder& f : parent.subfolders)
        if (f.name == name) return f;
    parent.subfolders.push_back(vault::Folder::create(name));
    return parent.subfolders.back();
}

// Turns an empty text into an absent value. The view still refers to `s`, which has to outlive its
// use.
std::optional<std::string_view> unless_empty(const SecretString& s) {
    return s.empty() ? std::nullopt : std::optional<std::string_view>(s.view());
}

// Consumes the records: passwords are moved out of them into the entries.
vault::Folder build_tree(std::vector<Psafe3Record>& records, const hardening::LockedKey& entry_key) {
    vault::Folder root = vault::Folder::create("root");
    for (Psafe3Record& r : records) {
        // An entry without a title is named after its url, and stays unnamed if that is empty too.
        const SecretString& title = r.title.empty() ? r.url : r.title;
        vault::PasswordEntry entry =
            vault::PasswordEntry::create(title.view(), r.username.view(), std::move(r.password), unless_empty(r.url),
                                         unless_empty(r.notes), entry_key);
        // Starts at the root for each record, so one without a group lands there directly. Groups
        // "Web.Mail" and "Web.Shop" share a single "Web" folder.
        vault::Folder* target = &root;
        if (!r.group.empty())
            for (std::string_view piece : group_path(r.group.view())) target = &child_named(*target, piece);
        target->entries.push_back(std::move(entry));
    }
    return root;
}

// The six kept slots of the record being read.
struct Slots {
    SecretString title, username, password, url, notes, group;

    void clear() {
        for (SecretString* s : {&title, &username, &password, &url, &notes, &group}) s->clear();
    }
};

// Runs the steps in the only order the reader permits: open, version, rest of the header, records
// up to the end marker, HMAC, tree. Records are merely collected along the way; no folder is built
// until the HMAC has matched, so a damaged file yields an error and no partial import.
Result<vault::Folder, std::string> import_from(Psafe3Source& source, std::span<const unsigned char> password,
                                               const hardening::LockedKey& entry_key) {
    auto opened = open_psafe3(source, password);
    if (!opened.has_value()) return fail("Invalid password or file: " + user_text(opened.error()));
    Psafe3Reader& reader = *opened;

    // Only the presence of a well-formed version matters; its value is not used.
    if (auto v = read_psafe3_version(reader); !v.has_value())
        return fail("Failed to read DB version: " + user_text(v.error()));

    for (;;) {
        auto field = read_psafe3_field(reader);
        if (!field.has_value()) return fail(header_field_error(field.error()));
        // The end marker may not come before the header has been closed.
        if (!*field) return fail(std::string("Unexpected EOF"));
        const bool end_of_header = (*field)->type == kEndType;
        (*field)->data.clear();
        if (end_of_header) break;
    }

    std::vector<Psafe3Record> records;
    Slots slots;
    for (;;) {
        auto field = read_psafe3_field(reader);
        if (!field.has_value()) return fail(record_field_error(field.error()));
        if (!*field) break;
        auto parsed = parse_psafe3_record_field((*field)->type, std::move((*field)->data));
        if (!parsed.has_value()) return fail(invalid_record_field_error(parsed.error()));
        using R = Psafe3RecordField::Kind;
        // Moving a fresh text into a slot releases (and so wipes) what a repeated field held before.
        switch (parsed->kind) {
            case R::Group:
                slots.group = std::move(parsed->text);
                break;
            case R::Title:
                slots.title = std::move(parsed->text);
                break;
            case R::Username:
                slots.username = std::move(parsed->text);
                break;
            case R::Notes:
                slots.notes = std::move(parsed->text);
                break;
            case R::Password:
                slots.password = std::move(parsed->text);
                break;
            case R::Url:
                slots.url = std::move(parsed->text);
                break;
            case R::EndOfRecord:
                // Records with none of these three are dropped, even if they have a url, notes or
                // a group.
                if (!slots.title.empty() || !slots.username.empty() || !slots.password.empty()) {
                    // The values are matched by position, and all six have the same type, so a
                    // swapped pair would compile and silently land in the wrong field.
                    records.push_back({std::move(slots.title), std::move(slots.username), std::move(slots.password),
                                       std::move(slots.url), std::move(slots.notes), std::move(slots.group)});
                    // Starts the next record with empty slots, so a field it lacks cannot inherit
                    // a value from this one.
                    slots = Slots{};
                } else {
                    slots.clear();
                }
                break;
            default:
                // Times, numbers, identifiers and other texts are not imported; they were read
                // because the HMAC covers them.
                wipe_psafe3_field(*parsed);
        }
    }
    // A record cut off by the end marker, without its own end field, is discarded here.
    slots.clear();

    if (auto ok = verify_psafe3_hmac(reader); !ok.has_value()) return fail(verification_error(ok.error()));
    return build_tree(records, entry_key);
}

}  // namespace

Result<vault::Folder, std::string> import_password_safe(const std::filesystem::path& path,
                                                        std::span<const unsigned char> password,
                                                        const hardening::LockedKey& entry_key) {
    // The user picked this path, so a link to the file is followed.
    auto opened = fsutil::open_regular_file(path, fsutil::FinalLink::Follow);
    if (!opened.has_value()) {
        if (fsutil::is_not_regular(opened.error()))
            return fail(std::string("Password Safe import path must be a regular file."));
        return fail("Failed to open file: " + opened.error().text);
    }
    // Owns the descriptor while the source merely borrows it. Being declared first, it is closed
    // after the source is gone.
    const fsutil::UniqueFd fd = std::move(opened).value();

    Psafe3FileSource source(fd.get());
    return import_from(source, password, entry_key);
}

}  // namespace tarnwick::import

// This file's own macro: a batch of the unity build compiles later files after it.
#undef RETURN_IF_ERROR
