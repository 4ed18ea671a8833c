// Password Safe V3 import: a reader that checks a .psafe3 database's password and HMAC and yields
// its fields, and the import that turns the records into a folder tree of sealed entries. It works
// in memory on the caller's thread, never changes a vault, and never trusts a length it has not bounded.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "hardening.h"
#include "result.h"
#include "secret.h"
#include "vault.h"

namespace tarnwick::import {

// Bounds on what a database may ask of us: the key-stretching work, the part after the preamble
// (field stream, end marker and HMAC) held in memory, and one field's data.
inline constexpr std::uint32_t kPsafe3MaxIterations = 10'000'000;
inline constexpr std::size_t kPsafe3MinBody = 48;
inline constexpr std::size_t kPsafe3MaxBody = 64u * 1024 * 1024;
inline constexpr std::size_t kPsafe3MaxFieldData = 16u * 1024 * 1024;
// A group is split into at most this many nested folders.
inline constexpr std::size_t kPsafe3MaxGroupLevels = 15;

inline constexpr std::string_view kPsafe3Tag = "PWS3";
inline constexpr std::string_view kPsafe3EndMarker = "PWS3-EOFPWS3-EOF";

struct Psafe3Error {
    enum class Kind : std::uint8_t {
        InvalidTag,
        InvalidPassword,
        InvalidHeader,
        InvalidCipherKey,
        IoError,
        MacError,
        InvalidLength,
        DecryptionError,
    };
    Kind kind;
    std::string io_detail;  // IoError only: the system error's debug form, e.g. "UnexpectedEof"
    int errnum = 0;         // IoError from the system only: its error number

    static Psafe3Error of(Kind k) { return {k, {}, 0}; }
    static Psafe3Error unexpected_eof() { return {Kind::IoError, "UnexpectedEof", 0}; }
    static Psafe3Error os_error(int err);

    friend bool operator==(const Psafe3Error&, const Psafe3Error&) = default;
};

// The variant's name, "IoError(UnexpectedEof)", "MacError(MacError)": for diagnostics only.
std::string debug_string(const Psafe3Error& e);
// What the messages show the user: why the database could not be read, in words ("the password
// does not open this database", "the file ends too soon").
std::string user_text(const Psafe3Error& e);

// Where open_psafe3 reads the file from, front to back, once.
class Psafe3Source {
  public:
    virtual ~Psafe3Source() = default;
    // Up to out.size() bytes; 0 only at the end of the data; an error as its errno value.
    virtual Result<std::size_t, int> read(std::span<unsigned char> out) = 0;
};

// An open file descriptor read through an 8 KiB buffer. The descriptor stays the caller's.
class Psafe3FileSource final : public Psafe3Source {
  public:
    explicit Psafe3FileSource(int fd) : fd_(fd) {}
    Result<std::size_t, int> read(std::span<unsigned char> out) override;

  private:
    int fd_;
    std::array<unsigned char, 8192> buf_{};
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

// Bytes already in memory (tests, fuzzing).
class Psafe3MemorySource final : public Psafe3Source {
  public:
    explicit Psafe3MemorySource(std::span<const unsigned char> bytes) : bytes_(bytes) {}
    Result<std::size_t, int> read(std::span<unsigned char> out) override;

  private:
    std::span<const unsigned char> bytes_;
    std::size_t pos_ = 0;
};

// The running HMAC-SHA-256 over the field data, keyed with L; its state is wiped when released.
class Psafe3Hmac {
  public:
    Psafe3Hmac();
    ~Psafe3Hmac();
    Psafe3Hmac(Psafe3Hmac&&) noexcept;
    Psafe3Hmac& operator=(Psafe3Hmac&&) noexcept;
    Psafe3Hmac(const Psafe3Hmac&) = delete;
    Psafe3Hmac& operator=(const Psafe3Hmac&) = delete;

    void update(std::span<const unsigned char> bytes);
    // True when the finished HMAC equals the 32 stored bytes (constant-time comparison).
    bool finish_and_compare(std::span<const unsigned char, 32> stored);

  private:
    friend Result<Psafe3Hmac, Psafe3Error> init_psafe3_hmac(std::span<const unsigned char> l_key);
    struct State;
    std::unique_ptr<State> st_;
};

// An opened database: the decrypted field stream followed by the 48 trailer bytes (end marker and
// stored HMAC) as read, the read position, the running HMAC and the iteration count.
class Psafe3Reader {
  public:
    Psafe3Reader(SecretBytes data, Psafe3Hmac hmac, std::uint32_t iterations)
        : data_(std::move(data)), hmac_(std::move(hmac)), iterations_(iterations) {}

    std::span<const unsigned char> data() const noexcept { return data_.span(); }
    std::size_t position() const noexcept { return pos_; }
    std::uint32_t iterations() const noexcept { return iterations_; }

  private:
    friend struct Psafe3ReaderAccess;
    SecretBytes data_;
    std::size_t pos_ = 0;
    Psafe3Hmac hmac_;
    std::uint32_t iterations_;
};

// One raw field of the stream.
struct Psafe3Field {
    std::uint8_t type = 0;
    SecretBytes data;
};

struct Psafe3HeaderField {
    enum class Kind : std::uint8_t { Version, Uuid, Integer, Text, EndOfHeader, Raw };
    std::uint8_t type = 0;
    Kind kind = Kind::Raw;
    std::uint32_t number = 0;  // Version (u16) and Integer (u32)
    SecretBytes bytes;         // Uuid (16 bytes) and Raw
    SecretString text;         // Text
};

struct Psafe3RecordField {
    enum class Kind : std::uint8_t {
        Uuid,
        Group,
        Title,
        Username,
        Notes,
        Password,
        Time,
        Url,
        OtherText,
        Integer,  // the 4-, 2- and 1-byte fields
        Raw,
        EndOfRecord,
    };
    std::uint8_t type = 0;
    Kind kind = Kind::Raw;
    std::uint32_t number = 0;  // Time and Integer
    SecretBytes bytes;         // Uuid and Raw
    SecretString text;         // Group, Title, Username, Notes, Password, Url, OtherText
};

struct Psafe3Record {
    SecretString title;
    SecretString username;
    SecretString password;
    SecretString url;
    SecretString notes;
    SecretString group;
};

// Checks the tag, bounds, password and end marker, then decrypts the whole field stream.
Result<Psafe3Reader, Psafe3Error> open_psafe3(Psafe3Source& source, std::span<const unsigned char> password);

// X = SHA-256(password || salt), then X = SHA-256(X) `iterations` times.
SecretBytes stretch_psafe3_key(std::span<const unsigned char, 32> salt, std::uint32_t iterations,
                               std::span<const unsigned char> password);

Result<Psafe3Hmac, Psafe3Error> init_psafe3_hmac(std::span<const unsigned char> l_key);

// The next field, or none at the end marker. Its data (not its length or type) enters the HMAC.
Result<std::optional<Psafe3Field>, Psafe3Error> read_psafe3_field(Psafe3Reader& reader);

// The version number of the first header field, which must be the version field.
Result<std::uint16_t, Psafe3Error> read_psafe3_version(Psafe3Reader& reader);

// Parse by type; the raw data is consumed and wiped whatever the outcome.
Result<Psafe3HeaderField, Psafe3Error> parse_psafe3_header_field(std::uint8_t type, SecretBytes data);
Result<Psafe3RecordField, Psafe3Error> parse_psafe3_record_field(std::uint8_t type, SecretBytes data);

// The bytes as text; invalid UTF-8 is DecryptionError (the bytes are wiped either way).
Result<SecretString, Psafe3Error> psafe3_text_field(SecretBytes data);

// After the end marker: exactly the 32 stored HMAC bytes must remain, and they must match.
Result<void, Psafe3Error> verify_psafe3_hmac(Psafe3Reader& reader);

void wipe_psafe3_field(Psafe3HeaderField& field) noexcept;
void wipe_psafe3_field(Psafe3RecordField& field) noexcept;

// "Failed to read header field: {e}", "Failed to read record field: {e}", "Invalid record field: {e}",
// "Database verification failed: {e}", with e in words (user_text).
std::string header_field_error(const Psafe3Error& e);
std::string record_field_error(const Psafe3Error& e);
std::string invalid_record_field_error(const Psafe3Error& e);
std::string verification_error(const Psafe3Error& e);

// The database at `path` as a folder named "root" holding the group tree and one entry per record,
// each password sealed under `entry_key`; or the text to show. Nothing is built unless the HMAC
// over the whole file checks out.
Result<vault::Folder, std::string> import_password_safe(const std::filesystem::path& path,
                                                        std::span<const unsigned char> password,
                                                        const hardening::LockedKey& entry_key);

}  // namespace tarnwick::import
