/*
 * Does the framing work that needs no stream type, for the coroutine templates that read and write
 * frames: it builds headers, checks and decodes lengths, and turns stream and codec failures into
 * error values. A reader passes the first four bytes to check_length before it uses length_of,
 * because the size arithmetic and allocation that follow rely on a length the codec has accepted.
 */
#include "conn/io.hpp"

#include <cstdio>

namespace pt_node::conn::io::detail {

std::array<std::uint8_t, pt_proto::wire::kHeaderLen> header(std::uint16_t kind,
                                                            std::size_t body_len) {
    // The length also covers kind and reserved field, so a 10-byte body gives 14, sent as 0, 0, 0,
    // 14. The cast loses nothing because write_frame refuses bodies over kMaxBody first.
    const auto len = static_cast<std::uint32_t>(body_len + 4);
    return {static_cast<std::uint8_t>(len >> 24),
            static_cast<std::uint8_t>(len >> 16),
            static_cast<std::uint8_t>(len >> 8),
            static_cast<std::uint8_t>(len),
            static_cast<std::uint8_t>(kind >> 8),
            static_cast<std::uint8_t>(kind),
            0,
            0};
}

pt_base::Error too_large() {
    return pt_proto::ProtoError::too_large("frame").to_error();
}

pt_base::Error write_error(const StreamError& e) {
    return pt_base::Error("write: " + e.text());
}

pt_base::Error header_error(const StreamError& e) {
    return pt_base::Error("read header: " + e.text());
}

pt_base::Error body_error(const StreamError& e) {
    return pt_base::Error("read body: " + e.text());
}

pt_base::Status check_length(std::span<const std::uint8_t, 4> len_bytes) {
    // The codec decides what a valid length is; with only the length bytes
    // present a good one answers "need more".
    auto r = pt_proto::wire::decode(len_bytes);
    if (!r)
        return std::unexpected(r.error().to_error());
    return {};
}

std::uint32_t length_of(std::span<const std::uint8_t, 4> b) {
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
           std::uint32_t{b[3]};
}

pt_base::Error over_cap(std::uint16_t kind, std::uint64_t body_len) {
    // Holds "0x", four digits at most for a 16-bit kind, and the terminator: 7 bytes.
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%04x", static_cast<unsigned>(kind));
    return pt_base::Error("a message of kind " + std::string(hex) + " is larger than allowed (" +
                          std::to_string(body_len) + " bytes)");
}

pt_base::Result<Frame> decode_whole(const Bytes& buf) {
    auto r = pt_proto::wire::decode(buf);
    if (!r)
        return std::unexpected(r.error().to_error());
    // An empty result means the codec wants more bytes; a smaller used count means bytes are left
    // over.
    if (!*r || (*r)->used != buf.size())
        return pt_base::fail("malformed frame");
    return Frame{(*r)->frame.kind, std::move((*r)->frame.body)};
}

}  // namespace pt_node::conn::io::detail
