/*
 * Walks a JSON text from start to end and returns its first fault with line and column, or none,
 * without building any values. check() empties the caller's lists and runs a Checker, whose run()
 * loops over the tokens of scan() and keeps the open containers on an explicit stack, so deep
 * nesting does not use up the call stack. A scan leaves its results in members (token bounds,
 * escape flag, position for faults) that later scans overwrite, so they must be used before
 * scanning on. Along the way it notes the sizes of larger arrays and the extents of long strings
 * for the caller.
 */
#include "json/check.h"

#include <algorithm>
#include <deque>
#include <unordered_set>
#include <vector>

namespace tarnwick::json::detail {

// With description "null", expected "a string" and field "name" this gives "invalid type: null,
// expected a string for field `name`"; an empty field drops the last part. No position is added.
Error type_error(std::string_view description, std::string_view expected, std::string_view field) {
    return Error{"invalid type: " + std::string(description) + ", expected " + std::string(expected) +
                 field_suffix(field)};
}

// describe_number keeps integers and floats apart in the text: a float 3.0 is worded "floating
// point `3.0`", an unsigned 3 "integer `3`".
Error value_error(const Number& n, std::string_view expected, std::string_view field) {
    return Error{"invalid value: " + describe_number(n) + ", expected " + std::string(expected) + field_suffix(field)};
}

namespace {

// Token kinds and names as the parser words them.
enum class Tok : std::uint8_t {
    // Never scanned: as the `expected` of unexpected() it means that no "; expected ..." part is
    // written.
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
    // Carries no wording of its own; the message waits in fault_.
    ParseError,
    EndOfInput,
    // Never scanned either: it is the `expected` for a place where any value may begin.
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

// c must be below 0x20, since it indexes the 32 names.
std::string control_message(unsigned c) {
    static constexpr const char* kNames[32] = {
        "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS",  "HT", "LF",  "VT",  "FF", "CR", "SO", "SI",
        "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB", "CAN", "EM", "SUB", "ESC", "FS", "GS", "RS", "US",
    };
    static constexpr char kHex[] = "0123456789ABCDEF";
    // The high and low half of the byte give the last two digits: 0x1F becomes "001F".
    const std::string hex = {'0', '0', kHex[c >> 4], kHex[c & 0x0F]};
    std::string m = "invalid string: control character U+" + hex + " (" + kNames[c] + ") must be escaped to \\u" + hex;
    // Five of the controls also have a short escape in JSON, so their message offers both forms.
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

// The check pass.
class Checker {
  public:
    // The text is viewed, not copied, so it must outlive the Checker. It is read through an
    // unsigned pointer because with a signed char the bytes from 0x80 up would be negative and
    // pass for control characters in the `< 0x20` test.
    Checker(std::string_view text, std::vector<ArraySize>* sizes, std::vector<LongString>* long_strings)
        : text_(text),
          p_(reinterpret_cast<const unsigned char*>(text.data())),
          n_(text.size()),
          sizes_(sizes),
          long_strings_(long_strings) {}

    // Good for one call per Checker: nothing sets pos_ and depth_ back to the start.
    std::optional<Error> run();

  private:
    struct Level {
        bool is_array = false;
        std::size_t at = 0;        // an array's "[": its offset in the text
        std::size_t elements = 0;  // an array's elements so far
        // Views into the text, or into `decoded` for keys with escapes. It stops growing at
        // kLinear keys.
        std::vector<std::string_view> keys;
        // A deque because appending leaves the earlier strings in place. A short string may hold
        // its bytes inside itself, so moving it would leave the views in `keys` and `many`
        // dangling.
        std::deque<String, WipingAlloc<String>> decoded;  // keys that held escapes
        std::unordered_set<std::string_view> many;        // all keys, once there are many
    };

    Tok scan();
    Tok literal(std::string_view word, Tok t);
    Tok scan_string();
    Tok scan_number();
    // `after` counts the offending byte too: a fault at index i passes i + 1, and one at the end
    // of the text n_ + 1. pos_ is left alone, as run() stops at the first fault.
    Tok lexer_fault(std::size_t after, std::string message) {
        after_ = after;
        fault_ = std::move(message);
        return Tok::ParseError;
    }
    Error at(std::string message) const { return Error{std::move(message) + position_text(text_, after_)}; }
    Error unexpected(Tok got, Tok expected, std::string_view context) const;
    std::optional<Error> open(bool is_array);
    std::optional<Error> add_key();
    void close_array(const Level& level);

    std::string_view text_;
    const unsigned char* p_;
    std::size_t n_;
    std::size_t pos_ = 0;    // next byte to read
    std::size_t after_ = 0;  // bytes read once the last token was scanned
    std::string fault_;      // the lexer's fault when the token is ParseError
    // The bounds are set by strings (the bytes between the quotes) and numbers (the whole token);
    // other tokens leave the old values standing.
    std::size_t token_begin_ = 0;
    std::size_t token_end_ = 0;
    bool escaped_ = false;  // the last string token holds escapes
    // A deque: opening a deeper level must not move the outer ones, whose keys are viewed.
    std::deque<Level> levels_;
    // The open containers are levels_[0] to levels_[depth_ - 1]. Levels past that are closed ones
    // kept for reuse.
    std::size_t depth_ = 0;
    std::vector<ArraySize>* sizes_;          // none: the caller does not want them
    std::vector<LongString>* long_strings_;  // the same
};

Tok Checker::scan() {
    while (pos_ < n_ && is_json_space(p_[pos_])) ++pos_;
    if (pos_ >= n_) {
        after_ = n_ + 1;
        return Tok::EndOfInput;
    }
    const unsigned char c = p_[pos_];
    // Steps over the byte before storing after_, so that a fault on this token points at the byte
    // itself.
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

// scan() has matched the first letter, so comparing starts at index 1. The fault lies on the first
// byte that differs: "trx" reports column 3. What follows the word is not looked at here; in
// "[truex]" the x fails as the next token.
Tok Checker::literal(std::string_view word, Tok t) {
    for (std::size_t i = 1; i < word.size(); ++i) {
        if (pos_ + i >= n_ || p_[pos_ + i] != static_cast<unsigned char>(word[i]))
            return lexer_fault(pos_ + i + 1, "invalid literal");
    }
    pos_ += word.size();
    after_ = pos_;
    return t;
}

// pos_ stays on the opening quote while i runs ahead, and moves only once the closing quote is
// found. Escapes are checked here but not decoded.
Tok Checker::scan_string() {
    std::size_t i = pos_ + 1;
    escaped_ = false;
    for (;;) {
        // Stops at a quote, backslash, control character, non-ASCII byte or the end. The code
        // below deals with that byte and moves i past it before the next skip.
        i = static_cast<std::size_t>(skip_plain_string_bytes(p_ + i, p_ + n_) - p_);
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
                i = j + 1;
                continue;
            }
            if (e != 'u') return lexer_fault(j + 1, "invalid string: forbidden character after backslash");
            // Four hex digits from `at`; on failure the offset of the first that is not one.
            auto hex4 = [&](std::size_t at, std::uint32_t& cp) -> std::optional<std::size_t> {
                cp = 0;
                for (std::size_t k = at; k < at + 4; ++k) {
                    // Running out of text counts as a bad digit, so a cut-off escape reports the
                    // end of input.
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
            // j is at the "u" and its digits are at j + 1 to j + 4, so k is the first byte after
            // the escape.
            std::size_t k = j + 5;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                if (k >= n_ || p_[k] != '\\') return lexer_fault(k + 1, kNeedsLow);
                if (k + 1 >= n_ || p_[k + 1] != 'u') return lexer_fault(k + 2, kNeedsLow);
                std::uint32_t low = 0;
                if (auto bad = hex4(k + 2, low)) return lexer_fault(*bad + 1, kNeedsHex);
                if (low < 0xDC00 || low > 0xDFFF) return lexer_fault(k + 6, kNeedsLow);
                k += 6;
            } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                return lexer_fault(k, "invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF");
            }
            i = k;
            continue;
        }
        const std::size_t len = utf8::sequence_length(text_, i);
        if (len == 0) {
            // The min keeps a sequence cut off by the end of the text at n_ + 1, the position
            // other end-of-input faults use.
            const std::size_t at = i + utf8::valid_prefix(text_, i);
            return lexer_fault(std::min(at, n_) + 1, "invalid string: ill-formed UTF-8 byte");
        }
        i += len;
    }
    // Both offsets are those of the quotes, and the length compared includes the opening one.
    // Strings are met from left to right, keys included, so this list needs no sorting.
    if (long_strings_ != nullptr && i - pos_ >= kLongStringMin) long_strings_->push_back(LongString{pos_, i, escaped_});
    token_begin_ = pos_ + 1;
    token_end_ = i;
    pos_ = i + 1;
    after_ = pos_;
    return Tok::String;
}

// Entered with pos_ on a minus sign or a digit, which scan() has made sure of.
Tok Checker::scan_number() {
    std::size_t i = pos_;
    auto digit_at = [&](std::size_t k) { return k < n_ && is_digit(p_[k]); };
    if (p_[i] == '-') {
        ++i;
        if (!digit_at(i)) return lexer_fault(i + 1, "invalid number; expected digit after '-'");
    }
    // A leading zero ends the whole part, so "012" gives the token 0 and the rest becomes a token
    // that no rule allows there.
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
    // kMaxDepth containers may be open at once; the bracket of one more is the fault's position.
    if (depth_ >= kMaxDepth) return at("recursion limit exceeded");
    // A level is added only when the nesting goes deeper than before. Otherwise a closed one is
    // reused, so every field has to be reset below.
    if (levels_.size() <= depth_) levels_.emplace_back();
    Level& level = levels_[depth_++];
    level.is_array = is_array;
    // Called with the opening bracket just read.
    level.at = pos_ - 1;
    level.elements = 0;
    level.keys.clear();
    level.decoded.clear();
    // An emptied set may keep a large bucket table that clear() goes over again, so sets already
    // empty are skipped.
    if (!level.many.empty()) level.many.clear();
    return std::nullopt;
}

// Runs when an array closes, so inner arrays are listed before outer ones. By the limit below, a
// text of 3200 bytes lists at most 100 arrays, and one under 32 bytes none.
void Checker::close_array(const Level& level) {
    // Small arrays are left out, and so are arrays past one per 32 bytes of text, so that a text
    // of many tiny arrays cannot make the list much larger than itself.
    if (sizes_ == nullptr || level.elements < kArraySizeMin || sizes_->size() >= n_ / 32) return;
    sizes_->push_back(ArraySize{level.at, level.elements});
}

// Takes the string token just scanned as a key of the innermost object, so it must run before the
// next scan.
std::optional<Error> Checker::add_key() {
    Level& level = levels_[depth_ - 1];
    std::string_view key = text_.substr(token_begin_, token_end_ - token_begin_);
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
        // The 32nd key copies all keys so far into the set; from the 33rd on the set alone finds
        // duplicates.
        if (level.keys.size() == kLinear && !duplicate) level.many.insert(level.keys.begin(), level.keys.end());
    } else {
        duplicate = !level.many.insert(key).second;
    }
    // In {"a":1,"a":2} the fault is at column 10, the closing quote of the second key.
    if (duplicate) return at("duplicate field `" + std::string(key) + "`");
    return std::nullopt;
}

std::optional<Error> Checker::run() {
    // The library skips a UTF-8 byte order mark silently; the records are plain JSON and a mark
    // in front of one means it was not written by us.
    if (text_.starts_with("\xEF\xBB\xBF"))
        return Error{"syntax error while parsing value - unexpected byte order mark" + position_text(text_, 1)};
    if (n_ > 0 && p_[0] == 0xEF) {
        // Counts up to the first byte that breaks the mark: the third after EF BB, otherwise the
        // second. When the text ends there, this is again n_ + 1.
        after_ = n_ > 1 && p_[1] == 0xBB ? 3 : 2;
        return at("syntax error while parsing value - invalid BOM; must be 0xEF 0xBB 0xBF if given");
    }
    Tok tok = scan();
    bool closed = false;  // a container just ended: go straight to what follows it
    for (;;) {
        if (!closed) {
            // tok is the first token of a value here. Leaving the switch by `break` means the
            // value is complete; `continue` means tok already holds the start of the next value.
            switch (tok) {
                case Tok::BeginObject:
                    if (auto e = open(false)) return e;
                    tok = scan();
                    if (tok == Tok::EndObject) {
                        --depth_;
                        break;
                    }
                    if (tok != Tok::String) return unexpected(tok, Tok::String, "object key");
                    if (auto e = add_key()) return e;
                    if ((tok = scan()) != Tok::NameSeparator)
                        return unexpected(tok, Tok::NameSeparator, "object separator");
                    tok = scan();
                    continue;
                case Tok::BeginArray:
                    if (auto e = open(true)) return e;
                    tok = scan();
                    if (tok == Tok::EndArray) {
                        --depth_;
                        break;
                    }
                    // The first element is counted on seeing that the array is not empty, and each
                    // comma adds one: [1,2,3] goes from 1 to 3.
                    levels_[depth_ - 1].elements = 1;
                    continue;
                case Tok::Number: {
                    const std::string_view t = text_.substr(token_begin_, token_end_ - token_begin_);
                    const Number n = classify_number(t);
                    // 1e999 becomes infinite and is refused, while 1e-999 becomes zero and passes.
                    // Integers too big for 64 bits arrive as floats and pass if finite.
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
                    // Closing brackets end up here too, which is how the trailing comma in [1,] is
                    // refused.
                    return unexpected(tok, Tok::LiteralOrValue, "value");
            }
        }
        closed = false;
        // A value completed with no container open is the whole text's value.
        if (depth_ == 0) break;
        Level& level = levels_[depth_ - 1];
        tok = scan();
        if (level.is_array) {
            if (tok == Tok::ValueSeparator) {
                ++level.elements;
                tok = scan();
                continue;
            }
            if (tok == Tok::EndArray) {
                close_array(level);
                --depth_;
                // The closed container is itself a complete value of its parent. tok still holds
                // the bracket, which the switch would refuse, so the next round skips it.
                closed = true;
                continue;
            }
            return unexpected(tok, Tok::EndArray, "array");
        }
        if (tok == Tok::ValueSeparator) {
            // A comma must be followed by another key, so {"a":1,} fails on the brace.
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
    std::size_t end = pos_;
    while (end < n_ && is_json_space(p_[end])) ++end;
    // Looks at the bytes rather than calling scan(), so a zero byte after the value is a trailing
    // character and not the end of input.
    if (end < n_) return Error{"trailing characters" + position_text(text_, end + 1)};
    // Arrays close inner first; the reader meets them by their opening brackets.
    if (sizes_ != nullptr)
        std::sort(sizes_->begin(), sizes_->end(), [](const ArraySize& a, const ArraySize& b) { return a.at < b.at; });
    return std::nullopt;
}

}  // namespace

std::optional<Error> check(std::string_view text, std::vector<ArraySize>* sizes,
                           std::vector<LongString>* long_strings) {
    if (sizes != nullptr) sizes->clear();
    if (long_strings != nullptr) long_strings->clear();
    auto fault = Checker(text, sizes, long_strings).run();
    // A fault leaves the lists half filled, so they are emptied and the caller gets no sizes or
    // extents from a refused text.
    if (fault && sizes != nullptr) sizes->clear();
    if (fault && long_strings != nullptr) long_strings->clear();
    return fault;
}

}  // namespace tarnwick::json::detail
