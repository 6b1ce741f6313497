// The key types, maps and small records that Core and the folders' state
// structs (conn/conn_state.hpp, rooms/rooms_state.hpp, shares/shares_state.hpp,
// transfer/transfer_state.hpp) share.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "api/api.hpp"
#include "endpoint.hpp"
#include "room_state.hpp"
#include "sign.hpp"
#include "time.hpp"

namespace pt_node::core {

using api::PeerKey;
using api::RoomId;
using ShareId = std::array<std::uint8_t, 16>;
using Hash32 = std::array<std::uint8_t, 32>;
using RoomMember = std::pair<RoomId, PeerKey>;
using Bytes = std::vector<std::uint8_t>;

// Hash for fixed byte arrays used as keys (share ids, roots, partial keys):
// their bytes are random already.
struct BytesHash {
    template <std::size_t N>
    std::size_t operator()(const std::array<std::uint8_t, N>& a) const noexcept {
        static_assert(N >= sizeof(std::size_t));
        std::size_t h;
        std::memcpy(&h, a.data(), sizeof h);
        return h;
    }
};
using RoomMemberHash = pt_proto::room::RoomPeerHash;

template <typename V>
using PeerMap = std::unordered_map<PeerKey, V>;
template <typename V>
using RoomMemberMap = std::unordered_map<RoomMember, V, RoomMemberHash>;
template <typename V>
using ShareMap = std::unordered_map<ShareId, V, BytesHash>;

// The duplicate window of one sender's chat lines in one room.
struct SeenClocks {
    std::uint64_t highest = 0;
    std::unordered_set<std::uint64_t> recent;
};

// When to dial a peer again after failures.
struct Backoff {
    pt_rt::Instant not_before;
    std::uint32_t failures = 0;
};

// A member's presence in a room.
struct Presence {
    std::optional<pt_rt::Instant> seen;  // arrival of its last presence record
    std::uint64_t seq = 0;
};

// A time and a count, for the refusal and failure tables.
struct Strikes {
    pt_rt::Instant at;
    std::uint32_t count = 0;
};

// Rate limit of the refusal log lines: lines logged and suppressed since `since`.
struct RefusalLog {
    pt_rt::Instant since;
    std::uint32_t logged = 0;
    std::uint32_t suppressed = 0;
};

// An open search of a room: its number, query and limit.
struct OpenSearch {
    std::uint64_t id = 0;
    std::string query;
    std::uint32_t limit = 0;
};

// A one-way frame kept until a join through its sender has finished.
struct HeldFrame {
    PeerKey peer;
    std::uint16_t kind = 0;
    Bytes body;
};
inline constexpr std::size_t kMaxHeldFrames = 256;

// A member's share set as held: its sequence and the signed record.
struct HeldSet {
    std::uint64_t seq = 0;
    pt_proto::sign::Signed set;
};

// A peer's registered connection and whether this node dialled it (the
// duplicate rule for simultaneous dials looks at who dialled).
struct ConnEntry {
    pt_net::Connection conn;
    bool dialled = false;
    pt_rt::Instant since{};  // when it was registered, on the node's clock
};

class Core;

// Where work reached without a Core handle or an executor (the frame
// handlers) starts its tasks: the node's executor and a weak handle of the
// Core. Set once by whoever runs the node, before the first frame arrives.
struct TaskHome {
    std::weak_ptr<Core> self;
    boost::asio::any_io_executor ex;
};

}  // namespace pt_node::core
