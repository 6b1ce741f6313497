// Connections to peers: dialling with one registered connection per peer,
// sending one-way frames, and the membership questions every rule of the
// peer layer asks (is_known_peer, is_member_of, rooms_of).
//
// Asynchronous operations take the Core handle by value, since they may
// start tasks that outlive the caller. No lock is held across a wait.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "conn/net_settings.hpp"
#include "core/core.hpp"
#include "error.hpp"

namespace pt_node::conn {

template <typename T>
using Co = boost::asio::awaitable<T>;

// Path kinds, as carried by PeerInfo.path and friends.
inline constexpr std::uint8_t kPathNone = 0;
inline constexpr std::uint8_t kPathDirect = 1;
inline constexpr std::uint8_t kPathRelay = 2;

inline constexpr auto kDialLimit = std::chrono::seconds(20);
inline constexpr auto kDialRetryPause = std::chrono::seconds(3);
inline constexpr auto kDuplicateGrace = std::chrono::seconds(5);
// Two connections to one peer registered further apart than this cannot be
// the two halves of a simultaneous dial (a dial ends within kDialLimit).
inline constexpr auto kStaleAfter = kDialLimit + std::chrono::seconds(10);
inline constexpr auto kUniSendLimit = std::chrono::seconds(15);

// The executor under any strands of `ex`: tasks started from a task run in
// parallel with it rather than on its strand.
boost::asio::any_io_executor root_executor(const boost::asio::any_io_executor& ex);

// The first ten hex digits of a key, for log lines.
std::string short_key(const core::PeerKey& key);

// ---- membership (Core.state lock for the look-up only) ----

// The node holds the room and the key is a current member (the owner is).
bool is_member_of(core::Core& core, const core::RoomId& room, const core::PeerKey& peer);
// The key is a current member of at least one room the node holds.
bool is_known_peer(core::Core& core, const core::PeerKey& peer);
// The held rooms the key is a current member of, in no particular order.
std::vector<core::RoomId> rooms_of(core::Core& core, const core::PeerKey& peer);

// ---- dialling ----

// The registered connection to the peer when it is open, else none. Never
// dials, removes nothing.
std::optional<pt_net::Connection> live_conn(core::Core& core, const core::PeerKey& peer);
// 0 no path selected, 1 direct, 2 through a relay.
std::uint8_t path_kind_of(const pt_net::Connection& conn);
// Path kind of the peer's live connection; 0 without one.
std::uint8_t path_kind(core::Core& core, const core::PeerKey& peer);
// Records a failed connection: Core.conn.dial_failed = now, and the reconnect
// hold-off 5 s doubled per failure in a row (at most 300 s).
void record_conn_backoff(core::Core& core, const core::PeerKey& peer);

// Registers `conn` as the peer's connection when two open ones meet, by the
// rule for simultaneous dials: of two connections dialled by the same node
// the newer wins; of two dialled by different nodes the one dialled by the
// node with the smaller key wins. Returns the connection that is registered
// afterwards and, when the other one lost and is open, that one (for the
// duplicate closer). Holds Core.conn.conns only for the decision.
struct Registration {
    pt_net::Connection winner;
    std::optional<pt_net::Connection> loser;
};
Registration register_conn(core::Core& core, const core::PeerKey& peer,
                           const pt_net::Connection& conn, bool dialled);

// Closes `conn` with code 0 "duplicate connection" after 5 s unless the
// shutdown comes first. Returns at once; the wait runs as a task.
void close_duplicate_later(const boost::asio::any_io_executor& ex, std::shared_ptr<core::Core> core,
                           pt_net::Connection conn);

// A live connection to the peer, dialling when there is none: one dial per
// peer at a time, at most 24 in the node, 20 s per dial, and no new dial
// within 3 s of a failed one. Every dialled connection is served
// (serve_conn) as a task of its own. Errors:
//   "could not reach {nick} (the attempt a moment ago failed)"
//   "could not reach {nick} (timed out; are they online?)"
//   "could not connect to {nick}: {endpoint's text}"
// Abandoning the call releases everything it holds and records nothing.
Co<pt_base::Result<pt_net::Connection>> ensure_conn(std::shared_ptr<core::Core> core,
                                                    core::PeerKey peer);

// ---- sending ----

// True when the peer's application closed the connection with a non-zero
// code: it refused this node.
bool is_remote_refusal(const pt_net::Connection& conn);
// The reason with which a node whose user gave up closes its connections
// (code 0, Command::Shutdown with `cancelled`).
inline constexpr std::string_view kCancelledReason = "cancelled";
// True when the peer closed the connection with code 0 and that reason.
bool is_peer_cancel(const pt_net::Connection& conn);

// A duration as people write it: "4s", "15s", "1.5s", "200ms".
std::string duration_text(std::chrono::nanoseconds d);

// One frame on a new one-way stream to the peer, with one retry on a fresh
// connection when the first attempt failed for another reason than the
// peer's refusal (a refusal records the back-off instead). Each attempt has
// 15 s: "uni send timed out". Does not wait for the peer to read.
Co<pt_base::Status> send_uni(std::shared_ptr<core::Core> core, core::PeerKey peer,
                             std::uint16_t kind, core::Bytes body);
// send_uni, giving the connection the frame went out on.
Co<pt_base::Result<pt_net::Connection>> send_uni_via(std::shared_ptr<core::Core> core,
                                                     core::PeerKey peer, std::uint16_t kind,
                                                     core::Bytes body);
// One frame on a new one-way stream of `conn`; no retry, no table change.
Co<pt_base::Status> send_uni_on(std::shared_ptr<core::Core> core, pt_net::Connection conn,
                                std::uint16_t kind, core::Bytes body);
// One frame to the peer, succeeding only once the peer's transport has
// acknowledged every byte and the end. `limit` applies to the open, the
// write and the acknowledgement wait each. A kind whose route row bounds
// its sends (UniRoute::bounded_sends: room states) takes a permit of
// Core.conn.send_sem (16) until the stream is finished. A connection found broken
// leaves the table and is closed with 0 "reconnecting"; a stop code from the
// peer keeps it. Errors: ensure_conn's, "open_uni timed out after {}",
// "write timed out after {}", "not acknowledged within {}", "the peer
// stopped the stream (code {})", "stream failed before it was acknowledged:
// {}", or the transport's text.
Co<pt_base::Status> send_uni_acked(std::shared_ptr<core::Core> core, core::PeerKey peer,
                                   std::uint16_t kind, core::Bytes body,
                                   std::chrono::nanoseconds limit);

}  // namespace pt_node::conn
