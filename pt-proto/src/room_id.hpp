// RoomId: the 16-byte name of a room. No inner structure; the room layer
// chooses the bytes. Encoded as the 16 bytes, no length.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "compact.hpp"
#include "peer_key.hpp"

namespace pt_proto::room {

struct RoomId {
    std::array<std::uint8_t, 16> bytes{};

    std::string hex() const;

    auto operator<=>(const RoomId&) const = default;
};

inline void put(Writer& w, const RoomId& id) {
    w.raw(id.bytes);
}
inline void get(Reader& r, RoomId& id) {
    id.bytes = r.fixed<16>();
}

// Hash for maps keyed by (room, peer).
struct RoomPeerHash {
    std::size_t operator()(const std::pair<RoomId, PeerKey>& k) const noexcept;
};

}  // namespace pt_proto::room

namespace pt_proto {
template <>
inline constexpr std::size_t kMinEncoded<room::RoomId> = 16;
}

template <>
struct std::hash<pt_proto::room::RoomId> {
    std::size_t operator()(const pt_proto::room::RoomId& id) const noexcept {
        // Room ids are random; mix both halves anyway in case one is not.
        std::uint64_t a, b;
        std::memcpy(&a, id.bytes.data(), 8);
        std::memcpy(&b, id.bytes.data() + 8, 8);
        return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ull));
    }
};
