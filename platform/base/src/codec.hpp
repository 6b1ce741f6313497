// Text encodings of bytes: lower-case hex, RFC 4648 base32 (no padding,
// written in lower case) and base64 (standard alphabet, padded). Decoders are
// strict: anything but the one canonical form is refused with a sentence that
// says why.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace pt_base {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

std::string hex_encode(ByteView bytes);
// Accepts only 0-9 and a-f, in pairs.
Result<Bytes> hex_decode(std::string_view text);
// Also demands exactly `expected_len` bytes.
Result<Bytes> hex_decode(std::string_view text, std::size_t expected_len);

std::string base32_encode(ByteView bytes);
// Accepts A-Z and 2-7 in either case, no padding; refuses lengths no encoding
// produces and non-zero bits after the last byte.
Result<Bytes> base32_decode(std::string_view text);

std::string base64_encode(ByteView bytes);
// Standard alphabet with '=' padding to a multiple of four; refuses non-zero
// bits after the last byte.
Result<Bytes> base64_decode(std::string_view text);

inline ByteView as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace pt_base
