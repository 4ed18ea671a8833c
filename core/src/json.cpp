/*
 * Checks JSON text, reads it as a stream of pulled tokens or as a whole value tree, converts
 * members to typed results, and writes JSON back out. PullReader::open() runs a Checker over the
 * text and builds a reader only if that succeeds, so the reader's methods step through the bytes
 * without syntax checks of their own. They share one read position, and a caller must ask for what
 * peek() reports and consume each element or member before asking for the next. parse() is open()
 * followed by value(), and Record and the as_ functions work on the resulting tree. Writer appends
 * to one buffer, remembers its first failure and reports it from finish().
 */
#include "json.h"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <new>
#include <unordered_set>

#include "utf8.h"

namespace tarnwick::json {

namespace {

// Reading happens in two passes over the bytes. The check pass enforces every rule and words its
// faults as the records have always been worded (the texts of nlohmann's parser, positions
// counted the way its lexer counts: the offending byte included, the end of input counting as
// one byte). The read pass then walks text known to be well formed, so record readers never see
// a syntax fault and syntax faults always win over record faults, as with a whole-text parse.
// Nothing the passes copy out of the input lands outside wiped memory: keys that need decoding go
// to WipingAlloc strings, and decoded text goes straight to the caller's buffer.

bool is_json_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// " at line L column C" for the byte at offset - 1, i.e. after `offset` bytes have been read.
std::string position_text(std::string_view text, std::size_t offset) {
    std::size_t scan = offset < text.size() ? offset : text.size();
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < scan; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
}

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a byte that is not a hex digit. The check pass relies on that to find the first
// bad digit; decode_checked() casts the result without a test because the digits were checked
// before.
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

locale_t c_locale() {
    // Created once and kept for the life of the process. strtod_l needs it so that the decimal
    // point is '.' whatever locale the program has set.
    static const locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
    return c;
}

// Integers without sign, fraction or exponent are unsigned, with a minus sign signed; those that
// do not fit 64 bits and all others are floating point.
Number classify_number(std::string_view t) {
    const bool integral = t.find_first_of(".eE") == std::string_view::npos;
    if (integral) {
        // The token must not be empty, since its first byte is read unconditionally. A minus sign
        // selects the signed form even for zero, so "-0" becomes Signed 0 and the unsigned readers
        // refuse it.
        if (t[0] != '-') {
            std::uint64_t u = 0;
            auto r = std::from_chars(t.data(), t.data() + t.size(), u);
            // Overflow is not an error here but falls through to floating point:
            // 18446744073709551615 stays Unsigned, while 18446744073709551616 becomes a Float.
            if (r.ec == std::errc() && r.ptr == t.data() + t.size()) return Number{Number::Kind::Unsigned, u, 0, 0};
        } else {
            std::int64_t i = 0;
            auto r = std::from_chars(t.data(), t.data() + t.size(), i);
            if (r.ec == std::errc() && r.ptr == t.data() + t.size()) return Number{Number::Kind::Signed, 0, i, 0};
        }
    }
    // strtod_l needs a terminating zero, which a view into the middle of the text does not have.
    const std::string copy(t);
    // A value too large for a double comes back as infinity; the check pass tests for that and
    // rejects the text.
    return Number{Number::Kind::Float, 0, 0, strtod_l(copy.c_str(), nullptr, c_locale())};
}

std::string describe_number(const Number& n) {
    switch (n.kind) {
        case Number::Kind::Unsigned:
            return "integer `" + std::to_string(n.u) + "`";
        case Number::Kind::Signed:
            return "integer `" + std::to_string(n.i) + "`";
        case Number::Kind::Float:
            break;
    }
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, n.d);
    std::string number(buf, res.ptr);
    // The shortest form of 5.0 is "5", which would read like an integer, so it becomes "5.0". The
    // 'n' in the search set keeps the suffix off "inf" and "nan".
    if (number.find_first_of(".eEn") == std::string::npos) number += ".0";
    return "floating point `" + number + "`";
}

std::string field_suffix(std::string_view field) {
    return field.empty() ? std::string() : " for field `" + std::string(field) + "`";
}

// Decodes the bytes between the quotes of a string that the check pass accepted.
template <class Sink>
void decode_checked(std::string_view raw, Sink&& sink) {
    // Four bytes hold the longest UTF-8 sequence, which is the most a single escape or surrogate
    // pair decodes to.
    char buf[4];
    // Start of the plain bytes not yet passed on. Plain text goes to the sink in whole runs: a,
    // backslash, n, b arrives as three calls, with "a", a newline and "b".
    std::size_t run = 0;
    for (std::size_t i = 0; i < raw.size();) {
        if (raw[i] != '\\') {
            ++i;
            continue;
        }
        if (i > run) sink(raw.data() + run, i - run);
        // Reading one byte past the backslash needs no bounds test, because the check pass rejects
        // a string in which nothing follows a backslash. Calling this on unchecked bytes could
        // read beyond the view.
        const char e = raw[i + 1];
        std::size_t n = 0;
        i += 2;
        switch (e) {
            case 'b':
                buf[n++] = '\b';
                break;
            case 'f':
                buf[n++] = '\f';
                break;
            case 'n':
                buf[n++] = '\n';
                break;
            case 'r':
                buf[n++] = '\r';
                break;
            case 't':
                buf[n++] = '\t';
                break;
            case 'u': {
                auto hex4 = [&](std::size_t at) {
                    std::uint32_t v = 0;
                    for (std::size_t k = 0; k < 4; ++k)
                        v = (v << 4) | static_cast<std::uint32_t>(hex_value(static_cast<unsigned char>(raw[at + k])));
                    return v;
                };
                std::uint32_t cp = hex4(i);
                i += 4;
                // A high surrogate is known to be followed by a second escape holding a low one.
                // D83D with DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    // i stands on the second escape's backslash here, so its digits begin two
                    // bytes on and the whole escape is six bytes long.
                    const std::uint32_t low = hex4(i + 2);
                    i += 6;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                n += utf8::encode(cp, buf + n);
                break;
            }
            default:  // '"', '\\' and '/' stand for themselves
                buf[n++] = e;
                break;
        }
        sink(buf, n);
        run = i;
    }
    if (raw.size() > run) sink(raw.data() + run, raw.size() - run);
    // The last decoded character may belong to a secret, so it must not stay on the stack.
    secure_wipe(buf, sizeof buf);
}

// Token kinds and names as the parser words them.
enum class Tok : std::uint8_t {
    // No scan returns this. unexpected() takes it as its expected token to mean that the message
    // should name no expectation.
    Uninitialized,
    True,
    False,
    Null,
    String,
    Number,
    BeginArray,
    BeginObject,
    EndArray,
    EndObject,
    NameSeparator,
    ValueSeparator,
    ParseError,
    EndOfInput,
    // Used only as an expectation, for a place where a value may begin; no scan returns it.
    LiteralOrValue,
};

const char* token_name(Tok t) {
    switch (t) {
        case Tok::Uninitialized:
            return "<uninitialized>";
        case Tok::True:
            return "true literal";
        case Tok::False:
            return "false literal";
        case Tok::Null:
            return "null literal";
        case Tok::String:
            return "string literal";
        case Tok::Number:
            return "number literal";
        case Tok::BeginArray:
            return "'['";
        case Tok::BeginObject:
            return "'{'";
        case Tok::EndArray:
            return "']'";
        case Tok::EndObject:
            return "'}'";
        case Tok::NameSeparator:
            return "':'";
        case Tok::ValueSeparator:
            return "','";
        case Tok::ParseError:
            return "<parse error>";
        case Tok::EndOfInput:
            return "end of input";
        case Tok::LiteralOrValue:
            break;
    }
    return "'[', '{', or a literal";
}

std::string control_message(unsigned c) {
    // Indexed by the character itself, so c must be below 0x20; scan_string() tests this before it
    // calls.
    static constexpr const char* kNames[32] = {
        "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS",  "HT", "LF",  "VT",  "FF", "CR", "SO", "SI",
        "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB", "CAN", "EM", "SUB", "ESC", "FS", "GS", "RS", "US",
    };
    static constexpr char kHex[] = "0123456789ABCDEF";
    // Two leading zeros suffice because c is below 0x20: a raw line feed, 0x0A, yields 000A, and
    // the message then also offers the short escape.
    const std::string hex = {'0', '0', kHex[c >> 4], kHex[c & 0x0F]};
    std::string m = "invalid string: control character U+" + hex + " (" + kNames[c] + ") must be escaped to \\u" + hex;
    switch (c) {
        case 0x08:
            m += " or \\b";
            break;
        case 0x09:
            m += " or \\t";
            break;
        case 0x0A:
            m += " or \\n";
            break;
        case 0x0C:
            m += " or \\f";
            break;
        case 0x0D:
            m += " or \\r";
            break;
        default:
            break;
    }
    return m;
}

// Any byte a string scan must stop at: quote, backslash, control character or non-ASCII.
bool word_needs_care(std::uint64_t w) {
    // Tests eight bytes at once. Subtracting 1 from every byte sets the high bit of a zero byte,
    // and masking with ~v drops bytes that had it already. XOR with a repeated character turns
    // matches into zero bytes. A borrow can wrongly mark a byte above a real match, but it needs a
    // real match to start, so the yes or no for the whole word is exact.
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    const std::uint64_t quote = has_zero(w ^ (kOnes * '"'));
    const std::uint64_t backslash = has_zero(w ^ (kOnes * '\\'));
    // The same idea with 0x20 as the limit: 0x0A - 0x20 wraps to 0xEA and sets the high bit, while
    // 0x41 - 0x20 = 0x21 does not. Bytes from 0x80 up are masked out here and caught by the kHigh
    // test below.
    const std::uint64_t control = (w - kOnes * 0x20) & ~w & kHigh;
    return ((w & kHigh) | quote | backslash | control) != 0;
}

// The check pass.
class Checker {
  public:
    // The bytes are viewed as unsigned because plain char may be signed, and then the comparisons
    // with 0x20 and 0x80 would go wrong for non-ASCII input.
    explicit Checker(std::string_view text)
        : text_(text), p_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()) {}

    std::optional<Error> run();

  private:
    // The bookkeeping for one open container. The key members serve objects; an array uses just
    // the flag.
    struct Level {
        bool is_array = false;
        // Views into the text or into decoded. Holds at most the first 32 keys of an object; later
        // ones go to many alone.
        std::vector<std::string_view> keys;
        // A deque because keys and many view these strings. A short string keeps its characters
        // inside the object, so a container that moved its elements while growing would leave
        // those views dangling.
        std::deque<String, WipingAlloc<String>> decoded;  // keys that held escapes
        std::unordered_set<std::string_view> many;        // all keys, once there are many
    };

    Tok scan();
    Tok literal(std::string_view word, Tok t);
    Tok scan_string();
    Tok scan_number();
    // Records where and why scanning failed but leaves pos_ alone. run() stops at the first
    // ParseError, so nothing scans on from there.
    Tok lexer_fault(std::size_t after, std::string message) {
        after_ = after;
        fault_ = std::move(message);
        return Tok::ParseError;
    }
    Error at(std::string message) const { return Error{std::move(message) + position_text(text_, after_)}; }
    Error unexpected(Tok got, Tok expected, std::string_view context) const;
    std::optional<Error> open(bool is_array);
    std::optional<Error> add_key();

    std::string_view text_;
    const unsigned char* p_;
    std::size_t n_;
    std::size_t pos_ = 0;    // next byte to read
    std::size_t after_ = 0;  // bytes read once the last token was scanned
    std::string fault_;      // the lexer's fault when the token is ParseError
    // The last string or number token as offsets into the text, the end excluded. For a string the
    // quotes are left out. The next string or number overwrites them, so they must be used before
    // scanning on.
    std::size_t token_begin_ = 0;
    std::size_t token_end_ = 0;
    bool escaped_ = false;  // the last string token holds escapes
    // A deque: opening a deeper level must not move the outer ones, whose keys are viewed.
    std::deque<Level> levels_;
    // Number of containers open now; the innermost is levels_[depth_ - 1]. Levels beyond it are
    // leftovers kept for reuse.
    std::size_t depth_ = 0;
};

// Takes the next token and moves pos_ behind it. after_ is set on every path, failures included,
// because at() builds the reported position from it.
Tok Checker::scan() {
    while (pos_ < n_ && is_json_space(p_[pos_])) ++pos_;
    if (pos_ >= n_) {
        after_ = n_ + 1;
        return Tok::EndOfInput;
    }
    const unsigned char c = p_[pos_];
    // For tokens of one byte: the position to report and the next byte to read are then the same
    // offset.
    auto single = [&](Tok t) {
        after_ = ++pos_;
        return t;
    };
    switch (c) {
        case '[':
            return single(Tok::BeginArray);
        case ']':
            return single(Tok::EndArray);
        case '{':
            return single(Tok::BeginObject);
        case '}':
            return single(Tok::EndObject);
        case ':':
            return single(Tok::NameSeparator);
        case ',':
            return single(Tok::ValueSeparator);
        case 't':
            return literal("true", Tok::True);
        case 'f':
            return literal("false", Tok::False);
        case 'n':
            return literal("null", Tok::Null);
        case '"':
            return scan_string();
        case '\0':
            // The library takes a zero byte for the end of the text.
            after_ = pos_ + 1;
            return Tok::EndOfInput;
        default:
            if (c == '-' || is_digit(c)) return scan_number();
            return lexer_fault(pos_ + 1, "invalid literal");
    }
}

Tok Checker::literal(std::string_view word, Tok t) {
    // Starts at 1 because scan() chose the word by its first letter. What follows the word is left
    // to the caller: "truex" gives a true literal, and the x is then refused as trailing
    // characters.
    for (std::size_t i = 1; i < word.size(); ++i) {
        if (pos_ + i >= n_ || p_[pos_ + i] != static_cast<unsigned char>(word[i]))
            return lexer_fault(pos_ + i + 1, "invalid literal");
    }
    pos_ += word.size();
    after_ = pos_;
    return t;
}

Tok Checker::scan_string() {
    // Validates from the opening quote to the closing one without copying. Plain ASCII is skipped
    // in bulk, then the byte that stopped the skip is handled, and the loop resumes behind each
    // escape or multi-byte character.
    std::size_t i = pos_ + 1;
    escaped_ = false;
    for (;;) {
        while (i + 8 <= n_) {
            std::uint64_t w;
            // memcpy because p_ + i need not be aligned for a 64-bit load. The loop condition
            // keeps all eight bytes inside the text.
            std::memcpy(&w, p_ + i, sizeof w);
            if (word_needs_care(w)) break;
            i += 8;
        }
        while (i < n_ && p_[i] >= 0x20 && p_[i] < 0x80 && p_[i] != '"' && p_[i] != '\\') ++i;
        // Must come before p_[i] is read: the skipping loops also stop at the end of the text.
        if (i >= n_) return lexer_fault(n_ + 1, "invalid string: missing closing quote");
        const unsigned char c = p_[i];
        if (c == '"') break;
        if (c < 0x20) return lexer_fault(i + 1, control_message(c));
        if (c == '\\') {
            escaped_ = true;
            const std::size_t j = i + 1;
            if (j >= n_) return lexer_fault(n_ + 1, "invalid string: forbidden character after backslash");
            const unsigned char e = p_[j];
            if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
                // Steps over the escaped character without looking at it again, so an escaped
                // quote does not end the string.
                i = j + 1;
                continue;
            }
            if (e != 'u') return lexer_fault(j + 1, "invalid string: forbidden character after backslash");
            // Four hex digits from `at`; on failure the offset of the first that is not one.
            auto hex4 = [&](std::size_t at, std::uint32_t& cp) -> std::optional<std::size_t> {
                cp = 0;
                for (std::size_t k = at; k < at + 4; ++k) {
                    // Running out of text counts as a bad digit, so a truncated escape is reported
                    // at the end of input instead of being read past it.
                    const int h = k < n_ ? hex_value(p_[k]) : -1;
                    if (h < 0) return k;
                    cp = (cp << 4) | static_cast<std::uint32_t>(h);
                }
                return std::nullopt;
            };
            static const std::string kNeedsHex = "invalid string: '\\u' must be followed by 4 hex digits";
            static const std::string kNeedsLow =
                "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF";
            std::uint32_t cp = 0;
            if (auto bad = hex4(j + 1, cp)) return lexer_fault(*bad + 1, kNeedsHex);
            // j is the offset of the 'u', so j + 5 is the first byte after the four digits.
            std::size_t k = j + 5;
            // Surrogates are accepted only as a high one directly followed by an escaped low one;
            // decode_checked() combines them without checking again. A lone half would have no
            // valid UTF-8 form.
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                if (k >= n_ || p_[k] != '\\') return lexer_fault(k + 1, kNeedsLow);
                if (k + 1 >= n_ || p_[k + 1] != 'u') return lexer_fault(k + 2, kNeedsLow);
                std::uint32_t low = 0;
                if (auto bad = hex4(k + 2, low)) return lexer_fault(*bad + 1, kNeedsHex);
                if (low < 0xDC00 || low > 0xDFFF) return lexer_fault(k + 6, kNeedsLow);
                k += 6;
            } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                // k already lies one past the last digit, so it is itself the count of bytes read
                // and takes no + 1, just as k + 6 does for a wrong second half.
                return lexer_fault(k, "invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF");
            }
            i = k;
            continue;
        }
        const std::size_t len = utf8::sequence_length(text_, i);
        if (len == 0) {
            // Moves the reported position past the bytes that valid_prefix() counts as good. The
            // min keeps it at n_ + 1 at most when the sequence is cut off by the end of the text.
            const std::size_t at = i + utf8::valid_prefix(text_, i);
            return lexer_fault(std::min(at, n_) + 1, "invalid string: ill-formed UTF-8 byte");
        }
        i += len;
    }
    // The shared state changes here, after the whole string has passed. The token range excludes
    // both quotes.
    token_begin_ = pos_ + 1;
    token_end_ = i;
    pos_ = i + 1;
    after_ = pos_;
    return Tok::String;
}

Tok Checker::scan_number() {
    std::size_t i = pos_;
    auto digit_at = [&](std::size_t k) { return k < n_ && is_digit(p_[k]); };
    if (p_[i] == '-') {
        ++i;
        if (!digit_at(i)) return lexer_fault(i + 1, "invalid number; expected digit after '-'");
    }
    // A leading zero is the whole integer part. "01" therefore scans as the number 0, and the 1
    // left behind is refused by run() as trailing characters or as an unexpected token.
    if (p_[i] == '0') {
        ++i;
    } else {
        while (digit_at(i)) ++i;
    }
    if (i < n_ && p_[i] == '.') {
        ++i;
        if (!digit_at(i)) return lexer_fault(i + 1, "invalid number; expected digit after '.'");
        while (digit_at(i)) ++i;
    }
    if (i < n_ && (p_[i] == 'e' || p_[i] == 'E')) {
        ++i;
        if (i < n_ && (p_[i] == '+' || p_[i] == '-')) {
            ++i;
            // A sign must be followed by a digit; the branch below words the case where neither a
            // sign nor a digit follows the exponent letter.
            if (!digit_at(i)) return lexer_fault(i + 1, "invalid number; expected digit after exponent sign");
        } else if (!digit_at(i)) {
            return lexer_fault(i + 1, "invalid number; expected '+', '-', or digit after exponent");
        }
        while (digit_at(i)) ++i;
    }
    token_begin_ = pos_;
    token_end_ = i;
    pos_ = i;
    after_ = i;
    return Tok::Number;
}

Error Checker::unexpected(Tok got, Tok expected, std::string_view context) const {
    std::string m = "syntax error while parsing " + std::string(context) + " - ";
    if (got == Tok::ParseError)
        m += fault_;
    else
        m += std::string("unexpected ") + token_name(got);
    if (expected != Tok::Uninitialized) m += std::string("; expected ") + token_name(expected);
    return at(std::move(m));
}

std::optional<Error> Checker::open(bool is_array) {
    // Every container passes through here, so this one test bounds the nesting of the text and
    // with it the recursion in PullReader::value().
    if (depth_ >= kMaxDepth) return at("recursion limit exceeded");
    // Levels are reused when a sibling container opens at the same depth, which spares an
    // allocation for each small object. They must be cleared, or the sibling's keys would count as
    // duplicates.
    if (levels_.size() <= depth_) levels_.emplace_back();
    Level& level = levels_[depth_++];
    level.is_array = is_array;
    level.keys.clear();
    level.decoded.clear();
    // Tested first because clearing a set may cost time for its buckets even when it holds
    // nothing, and few objects fill it.
    if (!level.many.empty()) level.many.clear();
    return std::nullopt;
}

std::optional<Error> Checker::add_key() {
    // Must run right after a key was scanned, while the token range and escaped_ still describe
    // it.
    Level& level = levels_[depth_ - 1];
    std::string_view key = text_.substr(token_begin_, token_end_ - token_begin_);
    // Keys are compared in decoded form, so "a" and the same letter written as a Unicode escape
    // count as one key. Comparing the raw bytes would let such a pair through.
    if (escaped_) {
        String& decoded = level.decoded.emplace_back();
        decode_checked(key, [&decoded](const char* p, std::size_t n) { decoded.append(p, n); });
        key = std::string_view(decoded.data(), decoded.size());
    }
    // Records have a handful of keys; a set takes over for objects with many.
    constexpr std::size_t kLinear = 32;
    bool duplicate = false;
    if (level.keys.size() < kLinear) {
        for (std::string_view k : level.keys) duplicate = duplicate || k == key;
        level.keys.push_back(key);
        // The 32nd key moves the object over to the set, which must then contain all the earlier
        // keys because the other branch looks nowhere else.
        if (level.keys.size() == kLinear && !duplicate) level.many.insert(level.keys.begin(), level.keys.end());
    } else {
        // insert() reports false in second when the key was already there, so looking up and
        // recording are one step.
        duplicate = !level.many.insert(key).second;
    }
    if (duplicate) return at("duplicate field `" + std::string(key) + "`");
    return std::nullopt;
}

// Walks the grammar in one loop with levels_ as its stack, so nesting uses no call stack. At the
// top of the loop tok is the first token of a value, unless closed is set; then a value has just
// ended and the code after the switch decides what may follow.
std::optional<Error> Checker::run() {
    // The library skips a UTF-8 byte order mark silently; the records are plain JSON and a mark
    // in front of one means it was not written by us.
    if (text_.starts_with("\xEF\xBB\xBF"))
        return Error{"syntax error while parsing value - unexpected byte order mark" + position_text(text_, 1)};
    if (n_ > 0 && p_[0] == 0xEF) {
        // Points at the first byte that breaks the mark: the second byte, or the third when 0xBB
        // was right. A text of a single 0xEF gives 2, the end of input.
        after_ = n_ > 1 && p_[1] == 0xBB ? 3 : 2;
        return at("syntax error while parsing value - invalid BOM; must be 0xEF 0xBB 0xBF if given");
    }
    Tok tok = scan();
    bool closed = false;  // a container just ended: go straight to what follows it
    for (;;) {
        if (!closed) {
            switch (tok) {
                case Tok::BeginObject:
                    if (auto e = open(false)) return e;
                    tok = scan();
                    // The empty object is accepted here and nowhere else. After a comma a string
                    // is required, so {} passes while {"a":1,} fails.
                    if (tok == Tok::EndObject) {
                        --depth_;
                        break;
                    }
                    if (tok != Tok::String) return unexpected(tok, Tok::String, "object key");
                    if (auto e = add_key()) return e;
                    if ((tok = scan()) != Tok::NameSeparator)
                        return unexpected(tok, Tok::NameSeparator, "object separator");
                    tok = scan();
                    // tok already holds the first token of the member's value, so the loop
                    // restarts without scanning.
                    continue;
                case Tok::BeginArray:
                    if (auto e = open(true)) return e;
                    tok = scan();
                    // The empty array ends here. After a comma the loop expects a value, so [1,]
                    // fails with an unexpected ']'.
                    if (tok == Tok::EndArray) {
                        --depth_;
                        break;
                    }
                    continue;
                case Tok::Number: {
                    const std::string_view t = text_.substr(token_begin_, token_end_ - token_begin_);
                    const Number n = classify_number(t);
                    // Too large an exponent, such as 1e400, turns into infinity, which a record
                    // could neither use nor write back. A long integer is still accepted as a
                    // Float while it is finite.
                    if (n.kind == Number::Kind::Float && !std::isfinite(n.d))
                        return at("number overflow parsing '" + std::string(t) + "'");
                    break;
                }
                case Tok::True:
                case Tok::False:
                case Tok::Null:
                case Tok::String:
                    break;
                case Tok::ParseError:
                    return unexpected(tok, Tok::Uninitialized, "value");
                default:
                    return unexpected(tok, Tok::LiteralOrValue, "value");
            }
        }
        closed = false;
        // With no container open the value just finished was the whole document; what may still
        // follow is judged after the loop.
        if (depth_ == 0) break;
        const bool in_array = levels_[depth_ - 1].is_array;
        tok = scan();
        if (in_array) {
            if (tok == Tok::ValueSeparator) {
                tok = scan();
                continue;
            }
            if (tok == Tok::EndArray) {
                --depth_;
                // The container that ended is itself a value of the one around it, so the next
                // round skips the switch and looks for a comma or closing bracket. [[1]] passes
                // through here once for each ']'.
                closed = true;
                continue;
            }
            return unexpected(tok, Tok::EndArray, "array");
        }
        if (tok == Tok::ValueSeparator) {
            if ((tok = scan()) != Tok::String) return unexpected(tok, Tok::String, "object key");
            if (auto e = add_key()) return e;
            if ((tok = scan()) != Tok::NameSeparator) return unexpected(tok, Tok::NameSeparator, "object separator");
            tok = scan();
            continue;
        }
        if (tok == Tok::EndObject) {
            --depth_;
            closed = true;
            continue;
        }
        return unexpected(tok, Tok::EndObject, "object");
    }
    // Scanned by hand rather than with scan(), which would take a zero byte for the end of the
    // text; here it counts as a trailing character. For "1 2" the error points at column 3.
    std::size_t end = pos_;
    while (end < n_ && is_json_space(p_[end])) ++end;
    if (end < n_) return Error{"trailing characters" + position_text(text_, end + 1)};
    return std::nullopt;
}

std::string describe(const Value& v) {
    // Numbers and booleans are worded with their value. Integers go through describe_number() so
    // that they read the same as in the pull reader's messages.
    switch (v.type()) {
        case Value::value_t::null:
            return "null";
        case Value::value_t::boolean:
            return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Value::value_t::number_integer:
            return describe_number(Number{Number::Kind::Signed, 0, v.get<std::int64_t>(), 0});
        case Value::value_t::number_unsigned:
            return describe_number(Number{Number::Kind::Unsigned, v.get<std::uint64_t>(), 0, 0});
        case Value::value_t::number_float:
            return describe_number(Number{Number::Kind::Float, 0, 0, v.get<double>()});
        case Value::value_t::string:
            return "string";  // never the content: it may be a secret
        case Value::value_t::array:
            return "array";
        case Value::value_t::object:
            return "map";
        case Value::value_t::binary:
            return "binary";
        case Value::value_t::discarded:
            break;
    }
    return "discarded value";
}

// Integers of the input come as unsigned when they are not negative, as signed when they are.
template <class U>
Result<U, Error> as_unsigned(const Value& v, std::string_view field, std::string_view name) {
    if (v.is_number_unsigned()) {
        std::uint64_t n = v.get<std::uint64_t>();
        // The type is right but the number does not fit, so the fault is an invalid value: as u32,
        // 4294967295 passes and 4294967296 does not.
        if (n > std::numeric_limits<U>::max()) return fail(invalid_value(v, name, field));
        return static_cast<U>(n);
    }
    if (v.is_number_integer()) {
        // is_number_integer() also holds for unsigned values, which were handled above.
        return fail(invalid_value(v, name, field));
    }
    // Floats end here too, even whole ones: 5.0 is an invalid type, not 5.
    return fail(invalid_type(v, name, field));
}

Error type_error(std::string_view description, std::string_view expected, std::string_view field) {
    // Takes the description as text, not as a Value, because the pull reader has no Value to
    // describe.
    return Error{"invalid type: " + std::string(description) + ", expected " + std::string(expected) +
                 field_suffix(field)};
}

Error value_error(const Number& n, std::string_view expected, std::string_view field) {
    return Error{"invalid value: " + describe_number(n) + ", expected " + std::string(expected) + field_suffix(field)};
}

template <class U>
Result<U, Error> read_unsigned(PullReader& r, std::string_view field, std::string_view name) {
    // On every path the value is consumed, whether it is accepted or refused: pull_invalid_type()
    // skips it, and number() has passed it before the range is tested.
    if (r.peek() != PullReader::Kind::Numeric) return fail(pull_invalid_type(r, name, field));
    const Number n = r.number();
    switch (n.kind) {
        case Number::Kind::Unsigned:
            if (n.u > std::numeric_limits<U>::max()) return fail(value_error(n, name, field));
            return static_cast<U>(n.u);
        case Number::Kind::Signed:
            return fail(value_error(n, name, field));
        case Number::Kind::Float:
            break;
    }
    // An integer too large for 64 bits was classified as a Float, so it is reported as an invalid
    // type and not as an invalid value.
    return fail(type_error(describe_number(n), name, field));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Pull reading.

Result<PullReader, Error> PullReader::open(std::string_view text) {
    // The check pass allocates for levels, keys and messages. Running out of memory there becomes
    // an Error like any other fault, so callers need no handler of their own for it.
    try {
        Checker checker(text);
        if (auto fault = checker.run()) return fail(std::move(*fault));
        return PullReader(text);
    } catch (const std::bad_alloc&) {
        return fail(Error{"out of memory while parsing JSON"});
    }
}

void PullReader::skip_space() {
    while (pos_ < text_.size() && is_json_space(static_cast<unsigned char>(text_[pos_]))) ++pos_;
}

PullReader::Kind PullReader::peek() {
    // Leaves pos_ on the first byte of the value, which skip() and describe_next() rely on when
    // they index the text afterwards.
    skip_space();
    switch (text_[pos_]) {
        case '{':
            return Kind::Object;
        case '[':
            return Kind::Array;
        case '"':
            return Kind::Text;
        case 't':
        case 'f':
            return Kind::Boolean;
        case 'n':
            return Kind::Null;
        // In checked text a digit or minus sign is what remains where a value starts. Between
        // elements a comma would land here as well, so next_element() or next_key() has to come
        // first.
        default:
            return Kind::Numeric;
    }
}

std::string_view PullReader::string_start() {
    skip_space();
    const char* const base = text_.data();
    const char* const end = base + text_.size();
    // Starts behind the opening quote, so the next item must be a string. Both searches below
    // count on the closing quote that the check pass has seen.
    const char* p = base + pos_ + 1;
    bool escaped = false;
    for (;;) {
        // The nearest quote closes the string unless a backslash precedes it. In a, backslash,
        // quote, b, quote the first hit is the escaped quote; the backslash found before it moves
        // the search on to b, and the next hit closes the string.
        const char* quote = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
        const char* backslash = static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(quote - p)));
        if (backslash == nullptr) {
            // Tells the caller whether the returned bytes still need decoding. It belongs to this
            // string alone and is overwritten by the next one.
            pending_escape_ = escaped;
            const std::size_t begin = pos_ + 1;
            pos_ = static_cast<std::size_t>(quote - base) + 1;
            return text_.substr(begin, pos_ - 1 - begin);
        }
        escaped = true;
        // Skips the backslash and the character after it, so an escaped backslash is not taken for
        // the start of another escape.
        p = backslash + 2;
    }
}

template <class Out>
void PullReader::string_into(Out& out) {
    // Appends, so whatever out held before stays in front. Decoding can only shrink the text: a
    // two-byte escape gives one byte, a six-byte one at most three, and a twelve-byte surrogate
    // pair four.
    const std::string_view raw = string_start();
    // The decoded text is never longer than the raw one, so one block holds it.
    out.reserve(out.size() + raw.size());
    if (!pending_escape_) {
        out.append(raw.data(), raw.size());
        return;
    }
    decode_checked(raw, [&out](const char* p, std::size_t n) { out.append(p, n); });
}

void PullReader::string(std::string& out) { string_into(out); }
void PullReader::string(String& out) { string_into(out); }
void PullReader::string(SecretString& out) { string_into(out); }

std::optional<std::string_view> PullReader::string_in_place() {
    // Kept so that a string with escapes can be put back. The caller then gets no view, and can
    // call string() to read the same value into a buffer.
    const std::size_t at = pos_;
    const std::string_view raw = string_start();
    if (!pending_escape_) return raw;
    pos_ = at;
    pending_escape_ = false;
    return std::nullopt;
}

std::string_view PullReader::number_text() {
    skip_space();
    const std::size_t begin = pos_;
    while (pos_ < text_.size()) {
        const char c = text_[pos_];
        // A loose test is enough because the check pass accepted the number's form, and none of
        // these characters can directly follow a number. The bounds test above is needed for a
        // document that is just a number.
        if (!(is_digit(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'))
            break;
        ++pos_;
    }
    return text_.substr(begin, pos_ - begin);
}

void PullReader::skip() {
    switch (peek()) {
        case Kind::Text:
            string_start();
            return;
        case Kind::Numeric:
            number_text();
            return;
        case Kind::Boolean:
            // peek() has put pos_ on the first letter, which is enough to tell the four letters of
            // true from the five of false.
            pos_ += text_[pos_] == 't' ? 4 : 5;
            return;
        case Kind::Null:
            pos_ += 4;
            return;
        case Kind::Array:
        case Kind::Object:
            break;
    }
    // Skips a container without recursion by counting brackets. Their kinds need not be compared,
    // since the check pass has matched them.
    std::size_t depth = 0;
    for (;;) {
        const char c = text_[pos_];
        // Strings are jumped over whole, because a bracket inside one must not change the depth.
        if (c == '"') {
            string_start();
            continue;
        }
        ++pos_;
        if (c == '[' || c == '{') {
            ++depth;
        } else if (c == ']' || c == '}') {
            if (--depth == 0) return;
        }
    }
}

bool PullReader::boolean() {
    skip_space();
    // The next value must be a boolean: anything not starting with 't' is taken as false and moves
    // the position five bytes.
    const bool b = text_[pos_] == 't';
    pos_ += b ? 4 : 5;
    return b;
}

void PullReader::null() {
    skip_space();
    pos_ += 4;
}

Number PullReader::number() { return classify_number(number_text()); }

void PullReader::begin_array() {
    skip_space();
    ++pos_;
}

void PullReader::begin_object() {
    skip_space();
    ++pos_;
}

// Returns true with the reader in front of an element, or false once the closing bracket is
// consumed. The element must be read or skipped before the next call, or the same one is offered
// again.
bool PullReader::next_element() {
    skip_space();
    const char c = text_[pos_];
    if (c == ']') {
        ++pos_;
        return false;
    }
    // The first element has no comma before it and later ones do; the check pass has seen to that,
    // so one optional step serves both.
    if (c == ',') ++pos_;
    return true;
}

std::optional<std::string_view> PullReader::next_key() {
    skip_space();
    const char c = text_[pos_];
    if (c == '}') {
        ++pos_;
        return std::nullopt;
    }
    if (c == ',') ++pos_;
    std::string_view key = string_start();
    // The key views the text itself, or scratch_ when it had escapes. The next escaped key
    // overwrites scratch_, also one inside this member's value, so a caller that needs the key
    // afterwards must copy it first.
    if (pending_escape_) {
        scratch_.clear();
        decode_checked(key, [this](const char* p, std::size_t n) { scratch_.append(p, n); });
        key = std::string_view(scratch_.data(), scratch_.size());
    }
    // Passes the colon as well, so that the reader stands in front of the member's value.
    skip_space();
    ++pos_;  // ':'
    return key;
}

Value PullReader::value() {
    switch (peek()) {
        case Kind::Null:
            null();
            return Value(nullptr);
        case Kind::Boolean:
            return Value(boolean());
        case Kind::Numeric: {
            const Number n = number();
            // The kind is carried over into the value's type, which later decides whether
            // as_u32(), as_i64() and the others accept it.
            switch (n.kind) {
                case Number::Kind::Unsigned:
                    return Value(n.u);
                case Number::Kind::Signed:
                    return Value(n.i);
                case Number::Kind::Float:
                    break;
            }
            return Value(n.d);
        }
        case Kind::Text: {
            String s;
            string(s);
            return Value(std::move(s));
        }
        case Kind::Array: {
            Value v(Value::value_t::array);
            auto& elements = v.get_ref<Value::array_t&>();
            begin_array();
            // Nesting is bounded by the check pass, so the recursion is too.
            while (next_element()) elements.push_back(value());
            return v;
        }
        case Kind::Object:
            break;
    }
    Value v(Value::value_t::object);
    auto& members = v.get_ref<Value::object_t&>();
    begin_object();
    while (auto k = next_key()) {
        // Copied before the member is read, because value() may meet an escaped key further in and
        // overwrite the buffer k points to.
        String key(k->data(), k->size());
        // emplace() would drop a second member of the same name without a word; the check pass has
        // already refused such objects.
        members.emplace(std::move(key), value());
    }
    return v;
}

std::string PullReader::describe_next() {
    switch (peek()) {
        case Kind::Null:
            return "null";
        case Kind::Boolean:
            return text_[pos_] == 't' ? "boolean `true`" : "boolean `false`";
        case Kind::Numeric: {
            // Wording a number means reading it, so the position is put back. Describing a value
            // leaves it unread, as the caller still has to skip it.
            const std::size_t at = pos_;
            const Number n = number();
            pos_ = at;
            return describe_number(n);
        }
        case Kind::Text:
            return "string";  // never the content: it may be a secret
        case Kind::Array:
            return "array";
        case Kind::Object:
            break;
    }
    return "map";
}

Error pull_invalid_type(PullReader& r, std::string_view expected, std::string_view field) {
    // Describe before skipping: once skip() has run, the offending value lies behind the reader.
    Error e = type_error(r.describe_next(), expected, field);
    r.skip();
    return e;
}

Result<std::string, Error> read_string(PullReader& r, std::string_view field) {
    if (r.peek() != PullReader::Kind::Text) return fail(pull_invalid_type(r, "a string", field));
    std::string s;
    r.string(s);
    return s;
}

Result<SecretString, Error> read_secret_string(PullReader& r, std::string_view field) {
    if (r.peek() != PullReader::Kind::Text) return fail(pull_invalid_type(r, "a string", field));
    SecretString s;
    r.string(s);
    return s;
}

Result<bool, Error> read_bool(PullReader& r, std::string_view field) {
    if (r.peek() != PullReader::Kind::Boolean) return fail(pull_invalid_type(r, "a boolean", field));
    // Reading through the reader is allowed only after the kind has been checked, since boolean()
    // itself does not verify what it finds.
    return r.boolean();
}

Result<std::uint32_t, Error> read_u32(PullReader& r, std::string_view field) {
    return read_unsigned<std::uint32_t>(r, field, "u32");
}

Result<std::uint64_t, Error> read_u64(PullReader& r, std::string_view field) {
    return read_unsigned<std::uint64_t>(r, field, "u64");
}

// ---------------------------------------------------------------------------------------------
// Whole values.

Result<Value, Error> parse(std::span<const unsigned char> bytes) {
    return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Result<Value, Error> parse(std::string_view text) {
    auto reader = TRY(PullReader::open(text));
    // Building the tree allocates as well, and the handler in open() covers only the check pass.
    try {
        return reader.value();
    } catch (const std::bad_alloc&) {
        return fail(Error{"out of memory while parsing JSON"});
    }
}

// ---------------------------------------------------------------------------------------------
// Reading records.

Error invalid_type(const Value& v, std::string_view expected, std::string_view field) {
    return Error{"invalid type: " + describe(v) + ", expected " + std::string(expected) + field_suffix(field)};
}

Error invalid_value(const Value& v, std::string_view expected, std::string_view field) {
    return Error{"invalid value: " + describe(v) + ", expected " + std::string(expected) + field_suffix(field)};
}

Error missing_field(std::string_view key) { return Error{"missing field `" + std::string(key) + "`"}; }

Result<std::string, Error> as_string(const Value& v, std::string_view field) {
    if (!v.is_string()) return fail(invalid_type(v, "a string", field));
    const String& s = v.get_ref<const String&>();
    return std::string(s.data(), s.size());
}

Result<SecretString, Error> as_secret_string(const Value& v, std::string_view field) {
    if (!v.is_string()) return fail(invalid_type(v, "a string", field));
    const String& s = v.get_ref<const String&>();
    return SecretString(s.data(), s.size());
}

Result<bool, Error> as_bool(const Value& v, std::string_view field) {
    if (!v.is_boolean()) return fail(invalid_type(v, "a boolean", field));
    return v.get<bool>();
}

Result<std::uint32_t, Error> as_u32(const Value& v, std::string_view field) {
    return as_unsigned<std::uint32_t>(v, field, "u32");
}

Result<std::uint64_t, Error> as_u64(const Value& v, std::string_view field) {
    return as_unsigned<std::uint64_t>(v, field, "u64");
}

Result<std::int64_t, Error> as_i64(const Value& v, std::string_view field) {
    if (v.is_number_unsigned()) {
        std::uint64_t n = v.get<std::uint64_t>();
        // Non-negative integers arrive as unsigned, so the upper half of that range has to be
        // refused: 9223372036854775807 passes, 9223372036854775808 does not. Negative ones were
        // parsed as 64-bit signed and fit already.
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return fail(invalid_value(v, "i64", field));
        return static_cast<std::int64_t>(n);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return fail(invalid_type(v, "i64", field));
}

// Accepts a record as an object, matched by key, or as an array, matched by the position of each
// key. The slots point into v, so v must stay alive and unchanged while the record is used.
Result<Record, Error> Record::open(const Value& v, std::string_view record_name,
                                   std::span<const std::string_view> keys) {
    std::vector<const Value*> slots(keys.size(), nullptr);
    if (v.is_object()) {
        const auto& members = v.get_ref<const Value::object_t&>();
        // Looks up the declared keys rather than walking the members, so members with other names
        // are ignored without an error.
        for (std::size_t i = 0; i < keys.size(); ++i) {
            auto it = members.find(keys[i]);
            if (it != members.end()) slots[i] = &it->second;
        }
        return Record(keys, std::move(slots));
    }
    if (v.is_array()) {
        const auto& elements = v.get_ref<const Value::array_t&>();
        if (elements.size() > keys.size()) {
            return fail(Error{"invalid length " + std::to_string(elements.size()) + ", expected struct " +
                              std::string(record_name) + " with " + std::to_string(keys.size()) + " elements"});
        }
        // A shorter array is accepted and leaves the remaining slots null: two elements for three
        // keys make the third look absent, the same as a key an object lacks.
        for (std::size_t i = 0; i < elements.size(); ++i) slots[i] = &elements[i];
        return Record(keys, std::move(slots));
    }
    return fail(invalid_type(v, "struct " + std::string(record_name)));
}

const Value* Record::member(std::string_view key) const {
    for (std::size_t i = 0; i < keys_.size(); ++i) {
        // Null means that the record declares the key but the input did not have it, so callers
        // must test the result before using it.
        if (keys_[i] == key) return slots_[i];
    }
    // Asking for a key the record does not declare is a bug in the record's reader.
    std::abort();
}

// ---------------------------------------------------------------------------------------------
// Writing.

namespace {

constexpr std::size_t kInitialOutput = 128;

// The two-character escapes: quote and backslash, and the five controls JSON names.
const char* short_escape(unsigned char c) {
    switch (c) {
        case '"':
            return "\\\"";
        case '\\':
            return "\\\\";
        case '\b':
            return "\\b";
        case '\t':
            return "\\t";
        case '\n':
            return "\\n";
        case '\f':
            return "\\f";
        case '\r':
            return "\\r";
        default:
            // Null means there is no short form. write_escaped() then uses the six-byte escape for
            // control characters and copies other bytes as they are, the slash included.
            return nullptr;
    }
}

}  // namespace

Writer::Writer() : out_(kInitialOutput) {}
Writer::Writer(std::size_t initial_capacity) : out_(initial_capacity) {}

void Writer::separate() {
    // need_comma_ is set once a value is complete and cleared here. For [1,2] the bracket leaves
    // it clear, 1 goes out bare and sets it, and 2 is then preceded by a comma.
    if (need_comma_) out_.push_back(',');
    need_comma_ = false;
}

void Writer::begin_object() {
    separate();
    out_.push_back('{');
}

void Writer::end_object() {
    // No separate() here, or a comma would appear before the brace. The closed object counts as a
    // finished value, so a following sibling gets its comma. Calls are not matched against
    // begin_object(); the caller must balance them.
    out_.push_back('}');
    need_comma_ = true;
}

void Writer::begin_array() {
    separate();
    out_.push_back('[');
}

void Writer::end_array() {
    out_.push_back(']');
    need_comma_ = true;
}

void Writer::key(std::string_view k) {
    separate();
    write_escaped(k);
    out_.push_back(':');
    // The member's value follows without a comma.
    need_comma_ = false;
}

void Writer::string(std::string_view s) {
    separate();
    write_escaped(s);
    need_comma_ = true;
}

void Writer::boolean(bool b) {
    separate();
    out_.append(b ? "true" : "false");
    need_comma_ = true;
}

void Writer::null() {
    separate();
    out_.append("null");
    need_comma_ = true;
}

void Writer::write_signed(std::int64_t n) {
    separate();
    // The longest 64-bit integers, the lowest signed and the highest unsigned, take 20 characters,
    // so the conversion cannot run out of room.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
    need_comma_ = true;
}

void Writer::write_unsigned(std::uint64_t n) {
    separate();
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
    need_comma_ = true;
}

void Writer::write_double(double d) {
    if (!std::isfinite(d)) {
        // JSON has no spelling for these; none of our records holds a float.
        null();
        return;
    }
    separate();
    char buf[32];
    // Gives the shortest digits that read back as the same double, and does not depend on the
    // locale.
    auto res = std::to_chars(buf, buf + sizeof buf, d);
    std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
    out_.append(text);
    // Keep it a floating-point number when read back.
    if (text.find_first_of(".eE") == std::string_view::npos) out_.append(".0");
    need_comma_ = true;
}

void Writer::write_escaped(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out_.push_back('"');
    std::size_t run = 0;  // start of the bytes not yet copied
    // Copies the pending plain bytes in one piece. It leaves run alone, so the caller has to move
    // it past the byte that was escaped.
    auto flush = [&](std::size_t upto) {
        if (upto > run) out_.append(s.substr(run, upto - run));
    };
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        const char* shortcut = short_escape(c);
        if (shortcut != nullptr || c < 0x20) {
            flush(i);
            if (shortcut != nullptr) {
                out_.append(shortcut);
            } else {
                // Control characters without a short form, such as 0x1F, which is written with the
                // digits 001f.
                const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0F]};
                out_.append(std::string_view(u, sizeof u));
            }
            // The escaped byte is already written in its other form, so the next run starts behind
            // it.
            run = ++i;
            continue;
        }
        if (c < 0x80) {
            ++i;
            continue;
        }
        // Valid multi-byte characters stay in the current run and are copied unescaped.
        std::size_t len = utf8::sequence_length(s, i);
        if (len == 0) {
            // The failure is only recorded and the scan moves on by one byte, so the loop still
            // ends. The bad byte does reach the buffer, but finish() then returns the error
            // instead of the text.
            set_failure("invalid UTF-8 in a string");
            len = 1;
        }
        i += len;
    }
    flush(s.size());
    out_.push_back('"');
}

// Writes a tree by recursion through the public methods, which keeps the commas right at each
// level. Integers keep their signedness, and floats go through write_double().
void Writer::value(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null:
            null();
            return;
        case Value::value_t::boolean:
            boolean(v.get<bool>());
            return;
        case Value::value_t::number_integer:
            write_signed(v.get<std::int64_t>());
            return;
        case Value::value_t::number_unsigned:
            write_unsigned(v.get<std::uint64_t>());
            return;
        case Value::value_t::number_float:
            write_double(v.get<double>());
            return;
        case Value::value_t::string: {
            const String& s = v.get_ref<const String&>();
            string(std::string_view(s.data(), s.size()));
            return;
        }
        case Value::value_t::array:
            begin_array();
            for (const Value& element : v.get_ref<const Value::array_t&>()) value(element);
            end_array();
            return;
        case Value::value_t::object:
            begin_object();
            for (const auto& [k, member] : v.get_ref<const Value::object_t&>()) {
                key(std::string_view(k.data(), k.size()));
                value(member);
            }
            end_object();
            return;
        case Value::value_t::binary:
        case Value::value_t::discarded:
            break;
    }
    set_failure("value has no JSON form");
    // A placeholder that keeps the comma state in step for what follows; the recorded failure
    // means finish() will not hand this text out.
    null();
}

void Writer::set_failure(std::string message) {
    // Keeps the first failure, since later ones may merely follow from it. Writing carries on, so
    // callers need to check for errors once, at finish().
    if (!failure_) failure_ = Error{std::move(message)};
}

// Callable on an expiring writer only, because the text or the error is moved out and the writer
// is spent afterwards.
Result<SecretBytes, Error> Writer::finish() && {
    if (failure_) {
        out_ = SecretBytes();  // wipes and releases the partial text
        return fail(std::move(*failure_));
    }
    return std::move(out_);
}

Result<SecretBytes, Error> dump(const Value& v) {
    Writer w;
    w.value(v);
    return std::move(w).finish();
}

}  // namespace tarnwick::json
