/*
 * Checks the base32, base64 and hex codecs in both directions: fixed vectors first, then random
 * bytes through encode and decode, then malformed text with the exact error message. The decoders
 * return a Result, so a refused text shows as an error and not as shortened or empty bytes.
 */
#include "codec.hpp"

#include <gtest/gtest.h>

#include <random>

namespace pt_base {
namespace {

Bytes bytes_of(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

TEST(Codec, Rfc4648Vectors) {
    struct Case {
        std::string_view in, b32, b64, hex;
    };
    // Base32 is written in lower case without padding, while base64 keeps its '='. For "f" (0x66,
    // bits 01100110) base32 takes 01100 and 110 filled up with two zero bits, which are 12 and 24,
    // so "my".
    const Case cases[] = {
        {.in = "", .b32 = "", .b64 = "", .hex = ""},
        {.in = "f", .b32 = "my", .b64 = "Zg==", .hex = "66"},
        {.in = "fo", .b32 = "mzxq", .b64 = "Zm8=", .hex = "666f"},
        {.in = "foo", .b32 = "mzxw6", .b64 = "Zm9v", .hex = "666f6f"},
        {.in = "foob", .b32 = "mzxw6yq", .b64 = "Zm9vYg==", .hex = "666f6f62"},
        {.in = "fooba", .b32 = "mzxw6ytb", .b64 = "Zm9vYmE=", .hex = "666f6f6261"},
        {.in = "foobar", .b32 = "mzxw6ytboi", .b64 = "Zm9vYmFy", .hex = "666f6f626172"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.in));
        Bytes in = bytes_of(c.in);
        EXPECT_EQ(base32_encode(in), c.b32);
        EXPECT_EQ(base64_encode(in), c.b64);
        EXPECT_EQ(hex_encode(in), c.hex);
        EXPECT_EQ(base32_decode(c.b32).value(), in);
        EXPECT_EQ(base64_decode(c.b64).value(), in);
        EXPECT_EQ(hex_decode(c.hex).value(), in);
    }
    // Upper-case base32 is read as well; it is written lower case.
    EXPECT_EQ(base32_decode("MZXW6YTBOI").value(), bytes_of("foobar"));
}

TEST(Codec, RandomRoundTrips) {
    // The fixed seed gives the same bytes on each run. Lengths 0 to 199 meet every remainder by 5
    // and by 3, the group sizes of base32 and base64, so each form of short last group is tried.
    std::mt19937 rng(12345);
    for (int n = 0; n < 200; ++n) {
        Bytes b(n);
        for (auto& x : b)
            x = static_cast<std::uint8_t>(rng());
        EXPECT_EQ(base32_decode(base32_encode(b)).value(), b);
        EXPECT_EQ(base64_decode(base64_encode(b)).value(), b);
        EXPECT_EQ(hex_decode(hex_encode(b)).value(), b);
    }
}

TEST(Codec, MalformedInputIsRefused) {
    struct Case {
        const char* name;
        Result<Bytes> (*decode)(std::string_view);
        std::string_view text;
        std::string_view error;
    };
    // A lambda without captures converts to the function pointer in the table. It fixes the
    // one-argument call, as hex_decode can also be given an expected length.
    auto hex = [](std::string_view t) { return hex_decode(t); };
    // Three base32 symbols hold 15 bits, one byte and 7 spare bits, so the last symbol would carry
    // nothing: that length is impossible. "mz" is 01100 11001, the byte 0x66 followed by 01, and
    // spare bits other than zero are refused so that two texts cannot decode to the same bytes.
    // "Zh==" fails likewise, with 0001 left over.
    const Case cases[] = {
        {"hex odd", hex, "abc", "hex text has an odd number of digits"},
        {"hex upper", hex, "AB", "invalid hex digit 'A' at position 0"},
        {"hex letter", hex, "0g", "invalid hex digit 'g' at position 1"},
        {"hex space", hex, "00 1", "invalid hex digit ' ' at position 2"},
        {"hex nul", hex, std::string_view("0\0", 2), "invalid hex digit byte 0x00 at position 1"},
        {"b32 length 1", base32_decode, "m", "base32 text has an impossible length of 1"},
        {"b32 length 3", base32_decode, "mzx", "base32 text has an impossible length of 3"},
        {"b32 length 6", base32_decode, "mzxw6y", "base32 text has an impossible length of 6"},
        {"b32 bad symbol 1", base32_decode, "m1", "invalid base32 symbol '1' at position 1"},
        {"b32 bad symbol 8", base32_decode, "8y", "invalid base32 symbol '8' at position 0"},
        {"b32 padding", base32_decode, "my======", "invalid base32 symbol '=' at position 2"},
        {"b32 trailing bits", base32_decode, "mz", "base32 text has non-zero trailing bits"},
        {"b64 length", base64_decode, "Zg=", "base64 text length 3 is not a multiple of 4"},
        {"b64 no padding", base64_decode, "Zg", "base64 text length 2 is not a multiple of 4"},
        {"b64 bad symbol", base64_decode, "Zm-v", "invalid base64 symbol '-' at position 2"},
        {"b64 url alphabet", base64_decode, "Zm_v", "invalid base64 symbol '_' at position 2"},
        {"b64 inner padding", base64_decode, "Zg==Zg==", "base64 padding in the wrong place"},
        {"b64 pad then char", base64_decode, "Zm=v", "base64 padding in the wrong place"},
        {"b64 trailing bits", base64_decode, "Zh==", "base64 text has non-zero trailing bits"},
        {"b64 trailing bits 2", base64_decode, "Zm9=", "base64 text has non-zero trailing bits"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = c.decode(c.text);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), c.error);
    }
}

TEST(Codec, HexWithExpectedLength) {
    EXPECT_EQ(hex_decode("0011", 2).value(), (Bytes{0x00, 0x11}));
    // The expected length counts bytes but the message counts digits: 3 bytes need 6 digits, and
    // "0011" has 4.
    auto r = hex_decode("0011", 3);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "hex text must be 6 digits, not 4");
}

}  // namespace
}  // namespace pt_base
