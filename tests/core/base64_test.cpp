/*
 * Holds the base64 encoder and decoder to libsodium's behaviour. Each table row is judged against
 * a verdict written by hand and against the libsodium helpers below, so a change in either decoder
 * shows up. Bytes past ASCII, where the reference itself misreads, are checked for refusal alone.
 * The later tests turn from chosen texts to sweeps: byte values at the places of a long text,
 * lengths from 0 to 299, and decoding over the text's own memory.
 */
#include "base64.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <optional>
#include <string>
#include <vector>

namespace tarnwick::base64 {
namespace {

// libsodium's padded decoder with no ignored characters is the reference: the envelope reader
// accepted exactly its spellings before it had a decoder of its own.
int sodium_variant(Variant v) {
    switch (v) {
        case Variant::Padded:
            return sodium_base64_VARIANT_ORIGINAL;
        case Variant::Unpadded:
            return sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
        case Variant::UrlSafeUnpadded:
            return sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    }
    // Reached for a value that matches no enumerator, so that control cannot run off the end of
    // the function.
    return sodium_base64_VARIANT_ORIGINAL;
}

std::optional<std::vector<unsigned char>> sodium_decode(std::string_view text, Variant v = Variant::Padded) {
    // Four characters give three bytes, and the extra three cover a last partial group: 22
    // unpadded characters get 22 / 4 * 3 + 3 = 18 bytes of room for 16 decoded ones.
    std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
    std::size_t len = 0;
    // The first null pointer names no characters to ignore. The second asks for no end position,
    // which makes libsodium fail when it stops before the end of the text instead of reporting a
    // prefix.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                          sodium_variant(v)) != 0)
        return std::nullopt;
    // The buffer was sized generously; without the cut the spare zero bytes would make comparisons
    // with our decoder fail.
    out.resize(len);
    return out;
}

std::string sodium_encode(const std::vector<unsigned char>& bytes, Variant v) {
    std::string reference(sodium_base64_ENCODED_LEN(bytes.size(), sodium_variant(v)), '\0');
    sodium_bin2base64(reference.data(), reference.size(), bytes.data(), bytes.size(), sodium_variant(v));
    // The encoded length counts the terminating NUL. One byte in the padded variant asks for 5, of
    // which the 4 characters of "QQ==" stay.
    reference.resize(reference.size() - 1);
    return reference;
}

TEST(Base64, DecoderAcceptsExactlyWhatLibsodiumAccepts) {
    struct Case {
        const char* name;
        std::string text;
        bool canonical;
    };
    // Rows on unused bits differ from an accepted one by a single step: in "QQ==" the second
    // character is 16 (010000), whose low four bits are zero, while R is 17 and leaves 0001 over.
    // The NUL row passes its length, as the literal would otherwise end at the NUL.
    const Case cases[] = {
        {"empty", "", true},
        {"one group", "AAAA", true},
        {"two padding", "QQ==", true},
        {"one padding", "QUI=", true},
        {"full alphabet", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true},
        {"all ones", "////", true},
        {"padding missing", "QQ", false},
        {"one of two padding missing", "QQ=", false},
        {"length not a multiple of four", "AAAAA", false},
        {"unused bits set, two padding", "QR==", false},
        {"unused bits set, one padding", "QUJ=", false},
        {"three padding", "Q===", false},
        {"only padding", "====", false},
        {"padding in the middle", "QQ==QUJD", false},
        {"padding then data in a group", "QQ=A", false},
        {"URL-safe alphabet", "-_-_", false},
        {"white space", "QUJD QUJD", false},
        {"line break", "QUJD\nQUJD", false},
        {"trailing line break", "QUJD\n", false},
        {"NUL byte", std::string("QU\0D", 4), false},
        {"too much padding after full group", "QUJD====", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto ours = decode(c.text);
        const auto reference = sodium_decode(c.text);
        EXPECT_EQ(ours.has_value(), c.canonical);
        // Comparing the optionals covers the verdict and the decoded bytes in one step.
        EXPECT_EQ(ours, reference);
        // The same verdict and bytes through a caller's own buffer.
        const auto size = decoded_size(c.text);
        // A refused size leaves the vector empty, and the && below then skips decode_to, which has
        // no room to write to. The empty text still goes through, with zero bytes to write.
        std::vector<unsigned char> into(size.value_or(0));
        const bool decoded_into = size.has_value() && decode_to(c.text, into.data());
        EXPECT_EQ(decoded_into, c.canonical);
        if (decoded_into && reference.has_value()) {
            // The vector was sized by decoded_size, so this also proves that size exact.
            EXPECT_EQ(into, *reference);
        }
    }
}

TEST(Base64, UnpaddedVariantsAcceptExactlyWhatLibsodiumAccepts) {
    struct Case {
        const char* name;
        Variant variant;
        std::string text;
        bool canonical;
    };
    using V = Variant;
    // Without padding the length alone tells the last group's size. Two characters carry one byte
    // and three carry two, but the fifth character of "QUJDQ" brings just 6 bits and is refused.
    // "_w" is 111111 110000, the byte 0xFF with four zero bits over; "_x" ends in 0001.
    const Case cases[] = {
        {"empty", V::Unpadded, "", true},
        {"two characters", V::Unpadded, "QQ", true},
        {"three characters", V::Unpadded, "QUI", true},
        {"a salt", V::Unpadded, "c29tZXNhbHRzb21lc2FsdA", true},
        {"one character left over", V::Unpadded, "QUJDQ", false},
        {"padding present", V::Unpadded, "QQ==", false},
        {"unused bits set", V::Unpadded, "QR", false},
        {"URL-safe characters", V::Unpadded, "-_-_", false},
        {"dot", V::Unpadded, "c29t.XNh", false},
        {"URL-safe", V::UrlSafeUnpadded, "-_-_", true},
        {"URL-safe, two characters", V::UrlSafeUnpadded, "_w", true},
        {"standard characters", V::UrlSafeUnpadded, "+/+/", false},
        {"URL-safe with padding", V::UrlSafeUnpadded, "_w==", false},
        {"URL-safe unused bits set", V::UrlSafeUnpadded, "_x", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto ours = decode(c.text, c.variant);
        EXPECT_EQ(ours.has_value(), c.canonical);
        EXPECT_EQ(ours, sodium_decode(c.text, c.variant));
    }
}

TEST(Base64, DecoderRefusesBytesPastAscii) {
    // Here the reference is wrong: with char signed, libsodium reads every byte from 0x80 up as
    // "/", so "QUJ\xC3" and "QUJ/" would be two spellings of one payload.
    for (std::string_view text : {"QUJ\xC3", "\xFF\xFF\xFF\xFF", "QUJD\x80\x80==", "QU\xC3\xA9"}) {
        SCOPED_TRACE(testing::PrintToString(text));
        EXPECT_EQ(decode(text), std::nullopt);
    }
}

TEST(Base64, EveryByteAtEveryPlaceOfALongTextGetsTheVerdictOfItsAlphabet) {
    // Long texts are decoded sixteen characters at a time where the processor allows, the rest a
    // group at a time: each byte value at each place must be judged alike by both.
    std::vector<unsigned char> bytes(48);
    // 48 bytes fill 16 whole groups, so both variants give 64 characters with no padding or unused
    // bits. The values matter for "=" at the last place: it would drop byte 47, which is 194
    // (11000010), and its top bits 11 would stay behind as unused bits, so the text is refused.
    // Two zero bits there would make it valid.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 53 + 7);
    for (const Variant v : {Variant::Padded, Variant::UrlSafeUnpadded}) {
        const std::string good = encode(bytes, v);
        const std::string_view alphabet = v == Variant::Padded
                                              ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
                                              : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        for (std::size_t at = 0; at < good.size(); ++at) {
            for (int c = 0; c < 256; ++c) {
                std::string text = good;
                text[at] = static_cast<char>(c);
                const auto ours = decode(text, v);
                if (alphabet.find(static_cast<char>(c)) == std::string_view::npos) {
                    // The expected refusal is fixed here rather than taken from the reference,
                    // which reads bytes from 0x80 up as "/".
                    ASSERT_EQ(ours, std::nullopt) << "variant " << static_cast<int>(v) << " byte " << c << " at " << at;
                } else {
                    ASSERT_EQ(ours, sodium_decode(text, v))
                        << "variant " << static_cast<int>(v) << " byte " << c << " at " << at;
                }
            }
        }
    }
}

TEST(Base64, EveryByteAndLengthRoundTripsAsLibsodiumWrites) {
    for (const Variant v : {Variant::Padded, Variant::Unpadded, Variant::UrlSafeUnpadded}) {
        SCOPED_TRACE(static_cast<int>(v));
        std::vector<unsigned char> bytes;
        for (int i = 0; i < 300; ++i) {
            const std::string text = encode(bytes, v);
            ASSERT_EQ(text, sodium_encode(bytes, v)) << "length " << bytes.size();
            ASSERT_EQ(decode(text, v), bytes) << "length " << bytes.size();
            // Appending after the checks makes the first round test the empty input. Since 37 is
            // odd, the first 256 values pushed are all different, so every byte value occurs.
            bytes.push_back(static_cast<unsigned char>(i * 37 + 11));
        }
    }
}

TEST(Base64, DecodesIntoTheTextsOwnBytes) {
    std::vector<unsigned char> bytes;
    for (int i = 0; i < 300; ++i) {
        // At 0 the output starts on the text itself; at 32 it starts before the text and runs into
        // it once more than 32 bytes are decoded. Both demand that no character is overwritten
        // before it is read.
        for (const std::size_t ahead : {std::size_t{0}, std::size_t{32}}) {
            // The text at `ahead`, decoded to the buffer's start.
            std::string buffer = std::string(ahead, '#') + encode(bytes);
            const std::string_view text = std::string_view(buffer).substr(ahead);
            // The size has to be asked for first, because decoding overwrites the characters it is
            // worked out from.
            ASSERT_EQ(decoded_size(text), bytes.size());
            ASSERT_TRUE(decode_to(text, reinterpret_cast<unsigned char*>(buffer.data())));
            // Past the decoded bytes the buffer still holds remains of the text, so the comparison
            // stops at bytes.size().
            ASSERT_EQ(std::vector<unsigned char>(buffer.begin(), buffer.begin() + static_cast<long>(bytes.size())),
                      bytes)
                << "length " << bytes.size() << " ahead " << ahead;
        }
        bytes.push_back(static_cast<unsigned char>(i * 37 + 11));
    }
}

}  // namespace
}  // namespace tarnwick::base64
