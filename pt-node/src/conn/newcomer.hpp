// Room-mates this node does not know of yet. A new member learns everyone
// from the owner's reply to its join, but the others learn of it only when
// the owner's push of the room state reaches them, and the newcomer may
// speak first. So a stream from a peer that is no room-mate (yet) is held a
// while, until the room state names the peer or the hold runs out, instead
// of being refused at once. And since a one-way stream is acknowledged by
// the peer's transport whether or not its node takes the frame, a sender
// knows that a peer took it as a room-mate's only once that peer greeted it
// (its Hello) on the connection: a peer greets only room-mates.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/core.hpp"
#include "endpoint.hpp"
#include "wire.hpp"

namespace pt_node::conn {

// How long a stream of a peer that is not known as a room-mate is held:
// the owner's push normally arrives within a fraction of a second, and a
// missed one is sent again by the owner's anti-entropy sweep (every 5 s).
inline constexpr auto kNewcomerHold = std::chrono::seconds(10);
// The largest frame read from a held stream: enough for a chat line, a
// Hello or a private message. A larger one from a stranger is refused.
inline constexpr std::uint64_t kHeldFrameCap = 16'384;
// How long a sender waits for the greeting of a peer it sent to: the
// peer's hold and then some.
inline constexpr auto kGreetingWait = kNewcomerHold + std::chrono::seconds(5);

// How long a room-mate's chat line waits for the Hello that names its
// sender, when this node has not learned the sender's name yet: the line
// may come first on a connection the sender has just dialled, and the
// Hello follows at once.
inline constexpr auto kNickWait = std::chrono::seconds(2);

// Tells the streams held for newcomers and the senders waiting for a
// greeting to look again: a room may have gained members, a peer greeted
// this node, or a connection ended. Cheap; call it after the change.
void peers_changed(core::Core& core);

// The room a frame from a known peer is about when the frame is one that
// only that room's members may send (a chat line): its handler refuses the
// sender while this node does not see it in that room. None otherwise.
std::optional<core::RoomId> room_of_frame(std::uint16_t kind, const core::Bytes& body);

// Whether `peer` may send this frame as far as membership goes: a member of
// `room` when one is given (and the node holds that room), else a member
// of some room the node holds.
bool member_for(core::Core& core, const core::PeerKey& peer,
                const std::optional<core::RoomId>& room);

// Whether this node may not know a newcomer yet: it holds `room` (when one
// is given; else any room) as a member but not as its owner. An owner lets
// every member in itself, so a stranger to it is one.
bool may_be_newcomer(core::Core& core, const std::optional<core::RoomId>& room);

// Waits until member_for holds, the connection closes, the node stops, or
// `deadline` passes; returns member_for then.
boost::asio::awaitable<bool> until_member(std::shared_ptr<core::Core> core, core::PeerKey peer,
                                          std::optional<core::RoomId> room, pt_net::Connection conn,
                                          pt_rt::Instant deadline);

// Waits until `ready` holds (true), or the connection closes, the node
// stops or `deadline` passes (then `ready` once more). `ready` is asked
// again on every peers_changed.
boost::asio::awaitable<bool> until_ready(std::shared_ptr<core::Core> core, pt_net::Connection conn,
                                         pt_rt::Instant deadline, std::function<bool()> ready);

// Records that `peer` greeted this node on `conn`; forgotten when the
// connection ends (forget_greetings).
void record_greeting(core::Core& core, const core::PeerKey& peer, const pt_net::Connection& conn);
void forget_greetings(core::Core& core, const core::PeerKey& peer, const pt_net::Connection& conn);
// Whether `peer` greeted this node on `conn`.
bool greeted_on(core::Core& core, const core::PeerKey& peer, const pt_net::Connection& conn);

// Waits until `peer` greeted this node on `conn` (true), or the connection
// closed, the node stops or kGreetingWait passed (false, unless the
// greeting came after all).
boost::asio::awaitable<bool> until_greeted(std::shared_ptr<core::Core> core, core::PeerKey peer,
                                           pt_net::Connection conn);

// Waits while `peer` is a room-mate whose name this node has not learned
// this run and that has not greeted it on `conn`: until one of those
// changes, the connection closes, the node stops or kNickWait passed.
boost::asio::awaitable<void> until_named(std::shared_ptr<core::Core> core, core::PeerKey peer,
                                         pt_net::Connection conn);

}  // namespace pt_node::conn
