// What a toast is, apart from its words: the kind a caller gives it, so the frame that shows it can
// act on what happened (start or stop the clipboard countdown) without reading the text back.
#pragma once

#include <cstdint>
#include <string>

namespace tarnwick::state::toast {

enum class Kind : std::uint8_t {
    Notice,          // anything that only informs
    PasswordCopied,  // a password reached the clipboard: the clear countdown starts
    TextCopied,      // a username or URL replaced it: no password is left to clear
};

// A toast asked for during a frame, before the frame stamps it with the time.
struct Note {
    std::string text;
    Kind kind = Kind::Notice;
};

}  // namespace tarnwick::state::toast
