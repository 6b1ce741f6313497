// Frames: every request, reply and notification on a stream is one frame of
// a big-endian u32 length (counting kind, reserved and body), a big-endian
// u16 kind, a big-endian u16 reserved field and the body.
#pragma once

#include <cstdint>
#include <optional>

#include "compact.hpp"

namespace pt_proto {

enum class FrameKind : std::uint16_t {
    Hello = 1,
    JoinRequest = 16,
    JoinReply = 17,
    RoomSync = 18,
    AddrNotes = 19,
    Leave = 20,
    RoomDigest = 21,
    Chat = 32,
    Offer = 48,
    // Also the kind of every answer on a stream opened by Fetch, FetchFile
    // or FetchManifest.
    Fetch = 49,
    FetchFile = 65,
    ShareSet = 66,
    FetchManifest = 67,
    SetDigest = 68,
    Alive = 69,
    Dm = 96,
    DmAck = 97,
    DirRequest = 256,
    DirReply = 257,
};

struct WireFrame {
    std::uint16_t kind = 0;
    // Senders write 0; receivers keep whatever arrived and never check it.
    std::uint16_t reserved = 0;
    Bytes body;

    // The value of the length field: kind, reserved and body.
    std::uint32_t len() const { return static_cast<std::uint32_t>(body.size() + 4); }

    bool operator==(const WireFrame&) const = default;
};

namespace wire {

inline constexpr std::uint32_t kMaxFrameLen = 0x100000;    // length field
inline constexpr std::size_t kMaxBody = kMaxFrameLen - 4;  // 1,048,572
inline constexpr std::size_t kHeaderLen = 8;               // incl. the length

// The frame's bytes (body length + 8), or TooLarge "frame" for a body over
// 1,048,572 bytes.
ProtoResult<Bytes> encode(const WireFrame& frame);

struct Decoded {
    WireFrame frame;
    std::size_t used = 0;  // bytes of the input the frame took
};

// Decodes the frame at the front of the bytes received so far.
//   - nullopt: need more bytes (not an error);
//   - a frame with the bytes it used (later bytes are left to the caller);
//   - Invalid "frame shorter than header" / TooLarge "frame" as soon as the
//     four length bytes are present, before any body has to arrive. Readers
//     call this on the length bytes first, so they never reserve more than
//     1,048,580 bytes for a frame whatever the peer sends.
ProtoResult<std::optional<Decoded>> decode(ByteView bytes);

}  // namespace wire
}  // namespace pt_proto
