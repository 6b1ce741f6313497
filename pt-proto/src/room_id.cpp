/*
 * Gives a room id its hex text form, and hashes a (room, peer) pair by mixing both parts' hashes
 * so that order matters.
 */
#include "room_id.hpp"

#include "codec.hpp"

namespace pt_proto::room {

std::string RoomId::hex() const {
    return pt_base::hex_encode(bytes);
}

std::size_t RoomPeerHash::operator()(const std::pair<RoomId, PeerKey>& k) const noexcept {
    std::size_t a = std::hash<RoomId>{}(k.first);
    std::size_t b = std::hash<PeerKey>{}(k.second);
    return a ^ (b + 0x9E3779B97F4A7C15ull + (a << 6) + (a >> 2));
}

}  // namespace pt_proto::room
