// What the connection floor writes: the registered connections, what the
// greeting learns of each peer, where to reach it, when to dial it again,
// the limits on dialling and serving, the bandwidth limits and the frame
// kinds each floor serves. Held by Core as `conn`. Only the floor's own
// files include this header (the builder of the floors' state aside; checked
// by Layers.NodeFloors): the floors above reach the state through the
// floor's functions (peers.hpp, conns.hpp, ...).
//
// Locks: each map has its own ranked lock (core/lock_rank.hpp), held for
// in-memory work only. `conns` is taken before Core.state, and `addr_hints`
// before `relay_hints`; limits_lock is taken before Core.save_lock when the
// bandwidth limits change; every other lock here is a leaf.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "conn/limit.hpp"
#include "conn/routes.hpp"
#include "core/lock_rank.hpp"
#include "core/node_types.hpp"
#include "endpoint.hpp"
#include "mutex.hpp"
#include "relay_url.hpp"
#include "semaphore.hpp"
#include "time.hpp"
#include "watch.hpp"

namespace pt_node::conn {

// A connection being served (serve.cpp); `done` closes once every one-way
// frame taken from it has been handled after its end.
struct Served {
    pt_net::Connection conn;
    pt_rt::WatchReceiver<bool> done;
};

// Streams held at once in the whole node for peers not (yet) known as
// room-mates; past that a stranger's stream is refused at once.
inline constexpr std::size_t kMaxHeldStreams = 64;

struct State {
    // Both limiters unlimited (start-up gives them the saved rates).
    explicit State(pt_rt::Clock& clock)
        : refusal_log(core::LockRank::leaf, "refusal_log", core::RefusalLog{clock.now(), 0, 0}),
          up_limit(0, clock),
          down_limit(0, clock) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    template <typename V>
    using PeerMap = core::PeerMap<V>;
    using LockRank = core::LockRank;

    // At most one registered connection per peer (dial.cpp: register_conn);
    // a closed entry may stay until someone replaces or removes it.
    core::Locked<PeerMap<core::ConnEntry>> conns{LockRank::conns, "conns"};
    core::Locked<PeerMap<std::string>> nicks{LockRank::leaf, "nicks"};
    core::Locked<PeerMap<std::vector<pt_net::SocketAddr>>> addr_hints{LockRank::addr_hints,
                                                                      "addr_hints"};
    core::Locked<PeerMap<std::vector<pt_net::RelayUrl>>> relay_hints{LockRank::relay_hints,
                                                                     "relay_hints"};
    // Instant of the last failed attempt to connect.
    core::Locked<PeerMap<pt_rt::Instant>> dial_failed{LockRank::leaf, "dial_failed"};
    core::Locked<PeerMap<core::Backoff>> conn_backoff{LockRank::leaf, "conn_backoff"};
    // One dial at a time per peer.
    pt_rt::KeyedLocks<core::PeerKey> dial_locks;
    pt_rt::Semaphore inbound_sem{512};  // inbound connections in handshake or served
    pt_rt::Semaphore conn_sem{64};      // served connections of strangers
    pt_rt::Semaphore dial_sem{24};
    pt_rt::Semaphore send_sem{16};  // acknowledged room-state sends at once
    core::Locked<PeerMap<core::Strikes>> refusals{LockRank::leaf, "refusals"};
    core::Locked<core::RefusalLog> refusal_log;
    // At most kMaxHeldFrames entries.
    core::Locked<std::vector<core::HeldFrame>> held_frames{LockRank::leaf, "held_frames"};
    // Each peer's connections being served: the frames an ended one still
    // holds are handled before those of the peer's next connection.
    core::Locked<PeerMap<std::vector<Served>>> served{LockRank::leaf, "served"};
    // Relay addresses already offered to the user in this run.
    core::Locked<std::unordered_set<std::string>> suggested_relays{LockRank::leaf,
                                                                   "suggested_relays"};
    core::Locked<PeerMap<std::uint32_t>> peer_features{LockRank::leaf, "peer_features"};
    // The relay refusal last sent in Event::Relays (relay, its words).
    core::Locked<std::pair<std::string, std::string>> relay_refusal{LockRank::leaf,
                                                                    "relay_refusal"};
    // Per peer, the ids of its open connections on which it greeted this
    // node as a room-mate (its Hello); newcomer.hpp.
    core::Locked<PeerMap<std::vector<std::uint64_t>>> greeted{LockRank::leaf, "greeted"};
    // When each room-mate was last heard from (heard.hpp).
    core::Locked<PeerMap<pt_rt::Instant>> heard{LockRank::leaf, "heard"};
    // Streams of peers not (yet) known as room-mates, held while the room
    // state catches up (newcomer.hpp).
    pt_rt::Semaphore held_streams{kMaxHeldStreams};
    // Bumped by peers_changed (newcomer.hpp); held streams and senders
    // waiting for a greeting subscribe.
    pt_rt::WatchSender<std::uint64_t> peers_news = pt_rt::watch<std::uint64_t>(0).first;
    std::atomic<std::uint64_t> news_count{0};
    core::Locked<std::optional<core::TaskHome>> task_home{LockRank::leaf, "task_home"};
    // Joins in progress through an owner; join requests being handled as
    // owner. Counted by the rooms floor (peers.hpp: hold_join_through,
    // hold_join_request); while a peer is in either, its connection is kept
    // (the leash) and, during a join through it, its frames are parked
    // (dispatch.hpp).
    core::Locked<PeerMap<std::uint32_t>> joins_pending{LockRank::leaf, "joins_pending"};
    core::Locked<PeerMap<std::uint32_t>> join_requests{LockRank::leaf, "join_requests"};
    // Filled once at start-up, read-only afterwards (conn/routes.hpp).
    Routes routes;
    limit::Limiter up_limit;    // every served stream writes through it
    limit::Limiter down_limit;  // downloads and file-list fetches read through it
    // Held across a change of the bandwidth limits (exec/settings.cpp).
    core::RankedMutex limits_lock{LockRank::limits, "limits_lock"};
};

}  // namespace pt_node::conn
