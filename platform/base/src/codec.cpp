/*
 * Converts bytes to hex, base32 and base64 text and back. The base32 coder and both the base32 and
 * base64 decoders run a bit accumulator: symbols or bytes are shifted in at the low end, and
 * output is taken from the top of the unread bits. Decoders check the length first, then each
 * symbol, and finally that the bits left over are zero, so that two different texts of one case
 * never give the same bytes.
 */
#include "codec.hpp"

#include <array>

namespace pt_base {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kBase32[] = "abcdefghijklmnopqrstuvwxyz234567";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

int base32_value(char c) {
    if (c >= 'a' && c <= 'z')
        return c - 'a';
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= '2' && c <= '7')
        return c - '2' + 26;
    return -1;
}

// Maps each possible byte to its 6-bit value, computed at compile time. The fill is -1 rather than
// 0 because 0 is the value of 'A'; '=' also stays -1 and is told apart in base64_decode.
constexpr std::array<int8_t, 256> make_base64_table() {
    std::array<int8_t, 256> t{};
    for (auto& v : t)
        v = -1;
    for (int i = 0; i < 64; ++i)
        t[static_cast<unsigned char>(kBase64[i])] = static_cast<int8_t>(i);
    return t;
}
constexpr auto kBase64Table = make_base64_table();

// Names a refused character for an error message. Bytes outside printable ASCII are spelled in
// hex, such as byte 0xc3, so a stray control byte or half a UTF-8 sequence never lands in the
// text.
std::string describe(char c) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f)
        return std::string("'") + c + "'";
    std::string s = "byte 0x";
    s += kHex[u >> 4];
    s += kHex[u & 15];
    return s;
}

}  // namespace

std::string hex_encode(ByteView bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

Result<Bytes> hex_decode(std::string_view text) {
    if (text.size() % 2 != 0)
        return fail("hex text has an odd number of digits");
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = hex_value(text[i]);
        int lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) {
            // When both digits of a pair are bad, the first is reported; for "0g" the report is
            // 'g' at position 1.
            char bad = hi < 0 ? text[i] : text[i + 1];
            return fail("invalid hex digit " + describe(bad) + " at position " +
                        std::to_string(hi < 0 ? i : i + 1));
        }
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

Result<Bytes> hex_decode(std::string_view text, std::size_t expected_len) {
    if (text.size() != expected_len * 2) {
        return fail("hex text must be " + std::to_string(expected_len * 2) + " digits, not " +
                    std::to_string(text.size()));
    }
    return hex_decode(text);
}

std::string base32_encode(ByteView bytes) {
    std::string out;
    // Rounds up to whole symbols: one byte gives (8 + 4) / 5 = 2.
    out.reserve((bytes.size() * 8 + 4) / 5);
    std::uint32_t acc = 0;
    int bits = 0;
    for (auto b : bytes) {
        // Bits already written are not cleared; they shift out of the top, and the mask of 31
        // hides them until then.
        acc = (acc << 8) | b;
        bits += 8;
        while (bits >= 5) {
            out += kBase32[(acc >> (bits - 5)) & 31];
            bits -= 5;
        }
    }
    // The last 1 to 4 bits are padded with zeros on the right. For the byte 0xff the loop writes
    // 31 as '7' and leaves three bits, which become 28, written '4'.
    if (bits > 0)
        out += kBase32[(acc << (5 - bits)) & 31];
    return out;
}

Result<Bytes> base32_decode(std::string_view text) {
    // Unpadded base32 of n bytes has ceil(8n/5) symbols: a remainder of 1, 3
    // or 6 symbols in the last group of 8 never happens.
    switch (text.size() % 8) {
        case 1:
        case 3:
        case 6:
            return fail("base32 text has an impossible length of " + std::to_string(text.size()));
        default:
            break;
    }
    Bytes out;
    out.reserve(text.size() * 5 / 8);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        int v = base32_value(text[i]);
        if (v < 0) {
            return fail("invalid base32 symbol " + describe(text[i]) + " at position " +
                        std::to_string(i));
        }
        acc = (acc << 5) | static_cast<std::uint32_t>(v);
        bits += 5;
        if (bits >= 8) {
            out.push_back(static_cast<std::uint8_t>(acc >> (bits - 8)));
            bits -= 8;
        }
        // Keeps only the unread bits, fewer than 8, so acc cannot overflow and holds just the
        // leftover at the end.
        acc &= (1u << bits) - 1;
    }
    // "74" decodes to 0xff with two zero bits over, while "75" would give the same byte with 01
    // over and is refused.
    if (acc != 0)
        return fail("base32 text has non-zero trailing bits");
    return out;
}

std::string base64_encode(ByteView bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
        // v has at most 24 bits, so the top symbol needs no mask.
        out += kBase64[v >> 18];
        out += kBase64[(v >> 12) & 63];
        out += kBase64[(v >> 6) & 63];
        out += kBase64[v & 63];
    }
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        std::uint32_t v = bytes[i] << 16;
        out += kBase64[v >> 18];
        out += kBase64[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8;
        out += kBase64[v >> 18];
        out += kBase64[(v >> 12) & 63];
        out += kBase64[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

Result<Bytes> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) {
        return fail("base64 text length " + std::to_string(text.size()) +
                    " is not a multiple of 4");
    }
    std::size_t pad = 0;
    if (!text.empty() && text.back() == '=')
        pad = 1;
    // An '=' in the second-to-last place is valid only when the last is one too, so "QQ=Q" fails
    // here. An '=' further forward is caught by the table lookup below.
    if (text.size() >= 2 && text[text.size() - 2] == '=') {
        if (pad == 0)
            return fail("base64 padding in the wrong place");
        pad = 2;
    }
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    const std::size_t body = text.size() - pad;
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < body; ++i) {
        // The cast matters where char is signed: a byte of 0x80 or more would otherwise index
        // before the table.
        int v = kBase64Table[static_cast<unsigned char>(text[i])];
        if (v < 0) {
            if (text[i] == '=')
                return fail("base64 padding in the wrong place");
            return fail("invalid base64 symbol " + describe(text[i]) + " at position " +
                        std::to_string(i));
        }
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            out.push_back(static_cast<std::uint8_t>(acc >> (bits - 8)));
            bits -= 8;
        }
        acc &= (1u << bits) - 1;
    }
    // "QQ==" leaves four zero bits after the byte 65; "QR==" leaves 0001 and is refused.
    if (acc != 0)
        return fail("base64 text has non-zero trailing bits");
    return out;
}

}  // namespace pt_base
