#include "lower_case.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>

namespace tarnwick::lower_case {
namespace {

using CodePoint = utf8proc_int32_t;

constexpr CodePoint kCapitalSigma = 0x03A3;
constexpr CodePoint kFinalSigma = 0x03C2;
constexpr CodePoint kSmallSigma = 0x03C3;
constexpr CodePoint kCapitalIWithDot = 0x0130;
// The longest lower-cased form of one code point: "i" + U+0307 takes 3 bytes, others at most 4.
constexpr std::size_t kMaxLowered = 4;

unsigned char ascii_lower(unsigned char b) { return b >= 'A' && b <= 'Z' ? static_cast<unsigned char>(b + 32) : b; }

// The code point at s[i] and its length; a malformed byte gives -1 with length 1.
CodePoint decode_at(std::string_view s, std::size_t i, std::size_t& length) {
    CodePoint c = -1;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                    static_cast<utf8proc_ssize_t>(s.size() - i), &c);
    if (n <= 0) {
        length = 1;
        return -1;
    }
    length = static_cast<std::size_t>(n);
    return c;
}

// Word_Break MidLetter, MidNumLet and Single_Quote: the punctuation that may stand inside a word.
constexpr CodePoint kWordInternalPunctuation[] = {0x0027, 0x002E, 0x003A, 0x00B7, 0x0387, 0x055F,
                                                  0x05F4, 0x2018, 0x2019, 0x2024, 0x2027, 0xFE13,
                                                  0xFE52, 0xFE55, 0xFF07, 0xFF0E, 0xFF1A};

// Unicode's Case_Ignorable: marks, format characters, modifier letters and symbols, and the
// word-internal punctuation of word breaking (MidLetter, MidNumLet, Single_Quote).
bool is_case_ignorable(CodePoint c) {
    switch (utf8proc_category(c)) {
        case UTF8PROC_CATEGORY_MN:
        case UTF8PROC_CATEGORY_ME:
        case UTF8PROC_CATEGORY_CF:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_SK:
            return true;
        default:
            break;
    }
    return std::find(std::begin(kWordInternalPunctuation), std::end(kWordInternalPunctuation), c) !=
           std::end(kWordInternalPunctuation);
}

// Unicode's Cased is the letter categories Lu, Ll and Lt plus the Other_Lowercase and
// Other_Uppercase characters; utf8proc has no property lookup, so characters that have a case
// mapping stand in for the latter (the circled letters, for instance).
bool is_cased(CodePoint c) {
    switch (utf8proc_category(c)) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
            return true;
        default:
            return utf8proc_tolower(c) != c || utf8proc_toupper(c) != c;
    }
}

// The Final_Sigma condition for the sigma at s[start, end): a cased letter before it (case-ignorable
// characters in between skipped) and none after it.
bool ends_word(std::string_view s, std::size_t start, std::size_t end) {
    bool cased_before = false;
    for (std::size_t i = start; i > 0;) {
        std::size_t j = i - 1;
        for (int back = 0; j > 0 && back < 3 && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80; ++back) --j;
        std::size_t length = 0;
        const CodePoint c = decode_at(s, j, length);
        if (c < 0 || j + length != i) break;
        if (!is_case_ignorable(c)) {
            cased_before = is_cased(c);
            break;
        }
        i = j;
    }
    if (!cased_before) return false;
    for (std::size_t i = end; i < s.size();) {
        std::size_t length = 0;
        const CodePoint c = decode_at(s, i, length);
        if (c < 0) return true;
        if (!is_case_ignorable(c)) return !is_cased(c);
        i += length;
    }
    return true;
}

// Writes the lower-cased UTF-8 form of c, found at s[start, end), into out; returns its length.
std::size_t lower_into(CodePoint c, std::string_view s, std::size_t start, std::size_t end,
                       unsigned char (&out)[kMaxLowered]) {
    if (c == kCapitalIWithDot) {
        out[0] = 'i';
        out[1] = 0xCC;
        out[2] = 0x87;
        return 3;
    }
    const CodePoint lowered =
        c == kCapitalSigma ? (ends_word(s, start, end) ? kFinalSigma : kSmallSigma) : utf8proc_tolower(c);
    return static_cast<std::size_t>(utf8proc_encode_char(lowered, out));
}

// The bytes of a text's lower-cased form, one at a time.
class LoweredBytes {
  public:
    LoweredBytes(std::string_view s, std::size_t from) : s_(s), i_(from) {}

    // The next byte, or -1 past the end.
    int next() {
        if (pending_at_ < pending_size_) return pending_[pending_at_++];
        if (i_ >= s_.size()) return -1;
        const auto b = static_cast<unsigned char>(s_[i_]);
        if (b < 0x80) {
            ++i_;
            return ascii_lower(b);
        }
        const std::size_t start = i_;
        std::size_t length = 0;
        const CodePoint c = decode_at(s_, start, length);
        i_ += length;
        if (c < 0) return b;
        pending_size_ = lower_into(c, s_, start, i_, pending_);
        pending_at_ = 1;
        return pending_[0];
    }

  private:
    std::string_view s_;
    std::size_t i_ = 0;
    unsigned char pending_[kMaxLowered] = {};
    std::size_t pending_size_ = 0;
    std::size_t pending_at_ = 0;
};

}  // namespace

void append_lower(std::string_view text, SecretString& out) {
    // Written in place: the output is sized for the input plus slack and grown only when a
    // character lower-cases into more bytes than it had.
    std::size_t w = out.size();
    out.resize(w + text.size() + kMaxLowered);
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            out[w++] = static_cast<char>(ascii_lower(b));
            ++i;
            continue;
        }
        const std::size_t start = i;
        std::size_t length = 0;
        const CodePoint c = decode_at(text, start, length);
        i += length;
        if (c < 0) {
            out[w++] = static_cast<char>(b);
            continue;
        }
        unsigned char lowered[kMaxLowered];
        const std::size_t n = lower_into(c, text, start, i, lowered);
        if (w + n + (text.size() - i) > out.size()) out.resize(w + n + (text.size() - i) + kMaxLowered);
        for (std::size_t k = 0; k < n; ++k) out[w++] = static_cast<char>(lowered[k]);
    }
    out.resize(w);
}

int compare_lower(std::string_view a, std::string_view b) {
    // The common case first: ASCII on both sides compares in place.
    std::size_t i = 0;
    for (; i < a.size() && i < b.size(); ++i) {
        const auto p = static_cast<unsigned char>(a[i]);
        const auto q = static_cast<unsigned char>(b[i]);
        if (((p | q) & 0x80) != 0) break;
        if (ascii_lower(p) != ascii_lower(q)) return ascii_lower(p) < ascii_lower(q) ? -1 : 1;
    }
    if (i == a.size() || i == b.size()) {
        if (a.size() == b.size()) return 0;
        return i == a.size() ? -1 : 1;
    }
    // Both cursors start at a character boundary (everything before was ASCII), and see the whole
    // text for the sigma rule.
    LoweredBytes x(a, i);
    LoweredBytes y(b, i);
    for (;;) {
        const int p = x.next();
        const int q = y.next();
        // The end (-1) is below every byte, so a prefix sorts first.
        if (p != q) return p < q ? -1 : 1;
        if (p < 0) return 0;
    }
}

}  // namespace tarnwick::lower_case
