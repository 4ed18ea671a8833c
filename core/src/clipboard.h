// The clearing clipboard: puts a secret on the system clipboard and later takes it off again, but
// only while the clipboard still holds exactly that text, recognised by a keyed digest that lives
// in memory only. It never keeps the copied text itself and never clears someone else's content.
// On Linux the desktop's clipboard programs do the work as child processes with bounded waits; on
// Windows the Win32 clipboard does, and its sequence number marks the program's own content.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "result.h"
#include "secret.h"

namespace tarnwick::clipboard {

enum class ClipboardError {
    NoLinuxUtility,
    // The Windows clipboard's failures.
    OpenFailed,
    EmptyFailed,
    AllocFailed,
    LockFailed,
    SetTextFailed,
};
std::string_view user_text(ClipboardError e);

inline constexpr std::string_view kNoLinuxUtilityText =
    "No supported Linux clipboard utility found (install wl-clipboard, xclip, or xsel)";

inline constexpr std::size_t kDigestBytes = 32;
using Digest = std::array<unsigned char, kDigestBytes>;
// Only this many leading bytes are digested (and read back).
inline constexpr std::size_t kCompareLimit = 65536;

// HMAC-SHA-256 under a per-process random key over the first kCompareLimit bytes.
Digest content_digest(std::span<const unsigned char> bytes);

// Puts the text on the clipboard and arms the clearing. Platform-specific.
Result<void, ClipboardError> copy_text(std::string_view text);

// Clears the clipboard when a copy armed it and the clipboard still holds that text; true only
// when a clear command really ran to success. Disarms whenever it finds the clearing armed.
// Never fails on Linux. Platform-specific.
Result<bool, ClipboardError> clear_if_unchanged();

// What reading the clipboard back gave.
struct ClipboardRead {
    enum class Kind { Content, Failed, Unavailable };
    Kind kind = Kind::Unavailable;
    SecretBytes bytes;  // only for Content
};

// The Linux tool runners, one child process each.
bool run_copy_helper(std::string_view program, std::span<const std::string> args, std::string_view text);
ClipboardRead read_with_helper(std::string_view program, std::span<const std::string> args);
// True when the tool exited 0 within its polls or was still running when left to a reaper.
bool run_clear_helper(std::string_view program, std::span<const std::string> args);

#if defined(TARNWICK_WINDOWS_BODIES)
// Attaches one registered format holding the 32-bit value 0 to the open clipboard, which keeps
// the content out of monitors, the history or the cloud clipboard; best effort.
void set_exclusion_format(std::string_view format_name);
#endif

namespace testing {
// Disarms the clearing, as if no copy had happened in this process.
void reset();
}  // namespace testing

}  // namespace tarnwick::clipboard
