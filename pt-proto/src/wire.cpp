/*
 * Packs frames into bytes and takes them back off the front of a receive buffer. The length field
 * leaves out its own four bytes, so both directions add or subtract 4, and both enforce the same
 * upper limit.
 */
#include "wire.hpp"

namespace pt_proto::wire {

namespace {

std::uint32_t be32(const std::uint8_t* p) {
    // Widened before shifting, since a byte promoted to int could overflow at << 24.
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}
std::uint16_t be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

}  // namespace

ProtoResult<Bytes> encode(const WireFrame& frame) {
    if (frame.body.size() > kMaxBody)
        return fail(ProtoError::too_large("frame"));
    // A 3-byte body gives length 7 and 11 bytes in total. The limit above keeps the cast from
    // losing bits.
    const auto len = static_cast<std::uint32_t>(frame.body.size() + 4);
    Bytes out(frame.body.size() + kHeaderLen);
    out[0] = static_cast<std::uint8_t>(len >> 24);
    out[1] = static_cast<std::uint8_t>(len >> 16);
    out[2] = static_cast<std::uint8_t>(len >> 8);
    out[3] = static_cast<std::uint8_t>(len);
    out[4] = static_cast<std::uint8_t>(frame.kind >> 8);
    out[5] = static_cast<std::uint8_t>(frame.kind);
    out[6] = static_cast<std::uint8_t>(frame.reserved >> 8);
    out[7] = static_cast<std::uint8_t>(frame.reserved);
    if (!frame.body.empty())
        std::memcpy(out.data() + kHeaderLen, frame.body.data(), frame.body.size());
    return out;
}

ProtoResult<std::optional<Decoded>> decode(ByteView bytes) {
    if (bytes.size() < 4)
        return std::nullopt;
    const std::uint32_t len = be32(bytes.data());
    if (len < 4)
        return fail(ProtoError::invalid("frame shorter than header"));
    if (len > kMaxFrameLen)
        return fail(ProtoError::too_large("frame"));
    // At least 8 because len is at least 4, so kind and reserved can be read below; a length of 4
    // means an empty body.
    const std::size_t total = std::size_t{len} + 4;
    if (bytes.size() < total)
        return std::nullopt;
    Decoded d;
    d.frame.kind = be16(bytes.data() + 4);
    d.frame.reserved = be16(bytes.data() + 6);
    d.frame.body.assign(bytes.begin() + kHeaderLen,
                        bytes.begin() + static_cast<std::ptrdiff_t>(total));
    d.used = total;
    return d;
}

}  // namespace pt_proto::wire
