// The copies of the vault kept beside the file being unlocked, as proof that a typed passphrase is
// right when that file does not open: only the right passphrase opens any of them, so counting the
// attempt would, at the fifth, wipe exactly these intact copies. A copy whose salt or parameters
// differ (the damage may be in the header) is tried with keys derived from its own, at most once
// per salt and parameter set in one attempt. Nothing here counts an attempt or writes a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "crypto_error.h"
#include "hardening.h"
#include "result.h"
#include "secret.h"
#include "storage/kdf.h"

namespace tarnwick::storage {

// The master keys one typed passphrase gives during one attempt. Each salt and parameter set is
// derived at most once per spelling (the bytes as typed and their NFC form, which differ only for
// some passphrases), however many files carry it. Holds a view of the passphrase: it must outlive
// this object.
class PassphraseKeys {
  public:
    explicit PassphraseKeys(std::span<const unsigned char> passphrase);
    PassphraseKeys(const PassphraseKeys&) = delete;
    PassphraseKeys& operator=(const PassphraseKeys&) = delete;

    // The keys to try on an envelope of this effective format, in order: the NFC form's key for
    // format 4; the typed bytes' key and, when the NFC form differs, its key for formats 2 and 3.
    // A derivation failure is returned.
    Result<std::vector<hardening::SharedKey>, CryptoError> for_envelope(const PreparedSalt& salt, const KdfParams& kdf,
                                                                        std::uint32_t format);
    // Every key derived so far, oldest first.
    std::vector<hardening::SharedKey> derived() const;
    std::span<const unsigned char> passphrase() const { return typed_; }

  private:
    struct Derived {
        std::string salt;  // trimmed
        KdfParams kdf;
        bool nfc = false;
        hardening::SharedKey key;
    };
    Result<hardening::SharedKey, CryptoError> key(const PreparedSalt& salt, const KdfParams& kdf, bool nfc);

    std::span<const unsigned char> typed_;
    SecretString nfc_;
    bool nfc_differs_ = false;
    std::vector<Derived> derived_;
};

struct OpenedCopy {
    std::string name;             // the file's name in the data directory, as the user can find it
    hardening::SharedKey master;  // the passphrase's key that opened it
    // The copy's salt text as written and its effective parameters; none for the base snapshot,
    // which carries neither outside its payload.
    std::optional<std::string> salt;
    std::optional<KdfParams> kdf;
};

struct CopySearch {
    std::optional<OpenedCopy> opened;
    // Some copy could be tried at all: a guess was tested against it.
    bool tried_any = false;
};

// Looks for a copy that opens under the passphrase's keys: first the envelope files `first` in
// their order, then, newest first, the older save (.bak), the copies kept aside by a passphrase
// change or an upgrade, conflict and corrupt copies, a pending remote and the base snapshot, all
// in the data directory. A copy byte for byte equal to `unlocking` (the file that just failed) is
// skipped; a copy that cannot be read, parsed or derived for is passed over. Stops at the first
// that opens.
CopySearch find_copy_opening_with(PassphraseKeys& keys, std::span<const unsigned char> unlocking,
                                  std::span<const std::filesystem::path> first = {});

// Whether one envelope file opens under the passphrase's keys (derived for its own salt and
// parameters); none when it does not or cannot be read, parsed or derived for.
std::optional<OpenedCopy> copy_opening_with(PassphraseKeys& keys, const std::filesystem::path& path);

// The user's text for a vault file that does not open while `copy` does with the same passphrase.
std::string damaged_with_intact_copy_text(std::string_view copy);

}  // namespace tarnwick::storage
