// What the connection floor knows of each peer, as the floors above read it
// and tell it what they learnt: the registered connections, the nicks
// learnt this run, where to reach a peer, its failed dials and reconnect
// hold-off, its feature bits, the joins that keep its connection, the
// bandwidth limiters, the frame routes and the task home. The floor's state
// (conn_state.hpp) is its own; everything above goes through these.
//
// Each function takes the one lock it needs for in-memory work and never
// waits; none may be called while holding Core.state (the conns lock is
// ranked before it).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "conn/limit.hpp"
#include "conn/routes.hpp"
#include "core/core.hpp"
#include "relay_url.hpp"

namespace pt_node::conn {

// ---- the registered connections ----

// The peers whose registered connection is open, in no particular order.
std::vector<core::PeerKey> open_peers(core::Core& core);
// Every peer with a registered connection, open or not.
std::vector<core::PeerKey> registered_peers(core::Core& core);
// The open registered connections, by peer.
core::PeerMap<pt_net::Connection> open_conns(core::Core& core);
// Removes the peer's registered connection and returns it; none when there
// was none. Closes nothing.
std::optional<pt_net::Connection> unregister_conn(core::Core& core, const core::PeerKey& peer);
// Removes the peer's registered connection when it is `conn`. Closes nothing.
void unregister_conn_if(core::Core& core, const core::PeerKey& peer,
                        const pt_net::Connection& conn);
// Unregisters every connection and closes those still open with "ended" and
// `reason` (the shutdown).
void close_all_conns(core::Core& core, std::string_view reason);

// ---- nicks learnt this run ----

// The peer's nick, replacing one learnt before.
void learn_nick(core::Core& core, const core::PeerKey& peer, const std::string& nick);
// The peer's nick unless one is known already; true when this one was kept.
bool learn_nick_if_new(core::Core& core, const core::PeerKey& peer, const std::string& nick);
bool knows_nick(core::Core& core, const core::PeerKey& peer);
// A copy of every nick learnt this run.
core::PeerMap<std::string> learned_nicks(core::Core& core);

// ---- where to reach a peer ----

// The non-empty lists replace the peer's direct or relay hints; an empty one
// leaves those the peer has.
void add_hints(core::Core& core, const core::PeerKey& peer, std::vector<pt_net::SocketAddr> direct,
               std::vector<pt_net::RelayUrl> relays);
// The peer's hints become exactly these; an empty list removes that kind.
void replace_hints(core::Core& core, const core::PeerKey& peer,
                   std::vector<pt_net::SocketAddr> direct, std::vector<pt_net::RelayUrl> relays);
// The peer has direct or relay hints.
bool has_hints(core::Core& core, const core::PeerKey& peer);

// ---- failed dials and the reconnect hold-off ----

// When the last attempt to connect to the peer failed; none when none did
// (or it was forgotten).
std::optional<pt_rt::Instant> last_dial_failure(core::Core& core, const core::PeerKey& peer);
// A dial to the peer failed now (without a hold-off; record_conn_backoff
// adds one).
void note_dial_failure(core::Core& core, const core::PeerKey& peer);
// The peer's reconnect hold-off runs past `now`.
bool held_off(core::Core& core, const core::PeerKey& peer, pt_rt::Instant now);
// The peer's next failure counts from one again.
void clear_hold_off(core::Core& core, const core::PeerKey& peer);
// One more failure in a row: no reconnect before now + pause(failures).
void hold_off(core::Core& core, const core::PeerKey& peer,
              const std::function<pt_rt::Duration(std::uint32_t failures)>& pause);
// The peer's last failed dial is forgotten: the next dial goes ahead at once.
void forget_dial_failure(core::Core& core, const core::PeerKey& peer);
// The peer is reachable (again): its failed dial and hold-off are forgotten.
void reachable_again(core::Core& core, const core::PeerKey& peer);
// Failed dials, hold-offs and feature bits of the peers `stranger` names go.
void forget_strangers(core::Core& core, const std::function<bool(const core::PeerKey&)>& stranger);

// ---- what a peer said of itself ----

// The feature bits of the peer's last Hello; none before one.
std::optional<std::uint32_t> peer_features(core::Core& core, const core::PeerKey& peer);

// ---- joins that keep a peer's connection ----

// Counts a peer in one of the join maps (joins through an owner, join
// requests handled as owner) while held: taking adds one, releasing (or
// destroying) takes it away again and drops the entry at zero. While a peer
// is counted its connection is kept (the leash) and, during a join through
// it, its frames are parked (dispatch.hpp).
class ApprovalGuard {
  public:
    using Map = core::Locked<core::PeerMap<std::uint32_t>>;
    static ApprovalGuard take(Map& map, const core::PeerKey& peer);
    ApprovalGuard() = default;
    ApprovalGuard(ApprovalGuard&& other) noexcept;
    ApprovalGuard& operator=(ApprovalGuard&& other) noexcept;
    ~ApprovalGuard();
    // Idempotent.
    void release();

  private:
    ApprovalGuard(Map& map, const core::PeerKey& peer) : map_(&map), peer_(peer) {}
    Map* map_ = nullptr;
    core::PeerKey peer_{};
};
// This node is joining a room through `owner`. The guard must not outlive
// Core.
ApprovalGuard hold_join_through(core::Core& core, const core::PeerKey& owner);
// This node, as owner, is handling `joiner`'s join request.
ApprovalGuard hold_join_request(core::Core& core, const core::PeerKey& joiner);

// ---- services of the floor ----

// Every served stream writes through the up limiter; downloads and file-list
// fetches read through the down limiter.
limit::Limiter& up_limit(core::Core& core);
limit::Limiter& down_limit(core::Core& core);
// Held across a change of the bandwidth limits, so two changes never
// interleave their stored values, limiter rates and events; ranked before
// Core.save_lock.
std::unique_lock<core::RankedMutex> hold_limits(core::Core& core);
// The limiters' rates (0: unlimited).
void set_rates(core::Core& core, std::uint64_t up_bps, std::uint64_t down_bps);
// The frame routes, filled by each floor's register_routes before any task
// runs (routes.hpp).
Routes& routes(core::Core& core);
// Where tasks started by synchronous code run (within.hpp: spawn_task).
void set_task_home(core::Core& core, core::TaskHome home);

}  // namespace pt_node::conn
