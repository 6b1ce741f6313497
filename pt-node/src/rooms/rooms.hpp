// Rooms and joins: creating rooms and one-time invites, joining a room
// through its owner (the joiner's side), and the owner's handling of join
// requests with its user's approval.
//
// Asynchronous operations take the Core handle by value, since they start
// tasks that may outlive the caller. No synchronous lock is held across a
// wait; every network wait has a time limit and ends early on shutdown with
// "shutting down".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <sodium.h>
#include <boost/asio/awaitable.hpp>

#include "conn/peers.hpp"
#include "core/core.hpp"
#include "error.hpp"
#include "msg.hpp"
#include "room_state.hpp"
#include "ticket.hpp"

namespace pt_node::rooms {

// Secrets and the bytes that carried them do not outlive their use.
template <typename C>
void wipe(C& bytes) {
    sodium_memzero(bytes.data(), bytes.size());
}

// ---- limits ----

// The most members of a small room. A small room's members keep connected
// to each other; in a larger one they lean on the owner: a new connection
// is not sent its members' address notes when the owner is another
// connected node (the owner does that), and a member this node is not
// connected to is shown online while it was heard from lately.
inline constexpr std::size_t kSmallRoom = 16;

inline constexpr std::uint64_t kInviteMinSecs = 60;
inline constexpr std::uint64_t kInviteMaxSecs = 604'800;
// A new invite needs fewer than this many open ones.
inline constexpr std::size_t kMaxOpenInvites = 20;
// An invite is still honoured (and then remembered) this long after its expiry.
inline constexpr std::uint64_t kInviteGraceSecs = 600;
// An invite the owner calls expired while this node's clock gives it more
// than this is taken for a sign of clocks that differ.
inline constexpr std::uint64_t kInviteClockSlackSecs = 60;

// A difference of clocks in words: "about 3 minutes", "about 2 hours",
// "about 5 days" (seconds below two minutes).
std::string clock_gap_text(std::uint64_t ms);
inline constexpr std::size_t kMaxRoomNameClusters = 64;
inline constexpr std::size_t kMaxRoomTopicClusters = 200;
inline constexpr auto kOnlineWait = std::chrono::seconds(10);

// Joiner: opening the stream, writing the request and finishing it share
// one limit; the owner's user then has the reply wait to decide.
inline constexpr auto kJoinSendLimit = std::chrono::seconds(15);
inline constexpr auto kJoinReplyWait = std::chrono::seconds(150);
// A first attempt that failed sooner than this is tried once more on a
// fresh connection, after the pause.
inline constexpr auto kJoinFastFailure = std::chrono::seconds(3);
inline constexpr auto kJoinRetryPause = std::chrono::milliseconds(100);
// Joiner: the owner's greeting leaves before its reply, on a stream of its
// own, and may be read after it; the room waits this long for it, looking
// every poll, so that it is first shown with the owner's name.
inline constexpr auto kOwnerHelloWait = std::chrono::seconds(1);
inline constexpr auto kOwnerHelloPoll = std::chrono::milliseconds(10);
// Offers of an accepting reply handed on as the owner's notifications.
inline constexpr std::size_t kJoinOffersHandled = 300;

// Owner: how long its user has to answer, and how long writing the reply may take.
inline constexpr auto kApprovalWait = std::chrono::seconds(120);
inline constexpr auto kJoinReplyWriteLimit = std::chrono::seconds(15);
inline constexpr std::size_t kMaxPendingApprovals = 5;
// The owner hears of joins refused for a full room at most this often.
inline constexpr auto kRoomFullNoticeEvery = std::chrono::seconds(60);
// Owner-admitted people (itself included) before an admin-removed member's
// certificate is revoked to make room.
inline constexpr std::size_t kCompactAbove = 100;
inline constexpr std::size_t kMaxReplyOffers = 200;
inline constexpr std::size_t kReplyOfferBudget = 262'144;
inline constexpr std::size_t kReplyOfferOverhead = 128;

// Knocks (joins by the room's directory name).
inline constexpr auto kKnockPerPeer = std::chrono::seconds(30);
inline constexpr auto kKnockGate = std::chrono::seconds(5);
inline constexpr auto kKnockAfterDecline = std::chrono::seconds(600);
inline constexpr std::uint64_t kMaxKnocksWaiting = 2;
inline constexpr std::size_t kKnockPurgeAbove = 1024;

// ---- log forms: the secret never appears ----

// "room {hex}, owner {short key}, expires {unix}, {n} hints".
std::string log_form(const pt_proto::ticket::Ticket& ticket);
// "room {hex}, nick {length} bytes".
std::string log_form(const pt_proto::msg::JoinRequest& request);

// ---- rooms and invites ----

// Creates a room owned by this node: a fresh 16-byte id, the name trimmed
// and cut to 64 clusters ("room" when nothing is left), no records. Saves
// and announces it. Returns the new id.
boost::asio::awaitable<core::RoomId> create_room(std::shared_ptr<core::Core> core,
                                                 std::string name);

// The lifetime an invite gets: `secs` clamped to 60..604800.
std::uint64_t clamp_invite_lifetime(std::uint64_t secs);

// Direct addresses a node names in an invite, a directory record or an
// address note: enough for a machine's loopback and its local networks.
inline constexpr std::size_t kMaxDirectHints = 3;

// The hints an invite carries: up to three direct addresses (none in
// relay-only mode), then the home relay; without either (and not
// relay-only) the first IPv4 socket bound, 0.0.0.0 written as 127.0.0.1.
std::vector<std::string> invite_hints(const pt_net::OwnAddr& own,
                                      const std::vector<pt_net::SocketAddr>& bound,
                                      bool relay_only);
// Where this node tells others it can be reached (address notes, directory
// records): with a home relay (and not LAN-only) that relay first, then up
// to three direct addresses (none in relay-only mode); otherwise the hints
// an invite carries. There is no look-up service to find a node by its key,
// so a node without a relay must name its direct addresses itself. Empty
// only in relay-only mode before the relay is up.
std::vector<std::string> reach_hints(const pt_net::OwnAddr& own,
                                     const std::vector<pt_net::SocketAddr>& bound, bool offline,
                                     bool relay_only);

// A one-time invite to a room this node owns, valid for the clamped
// lifetime. Only the secret's hash is kept. Emits Event::InviteReady and
// returns the code. Errors: "only the room owner can create invites",
// "unknown room", "too many open invites; wait for some to expire", the
// code's encoding error (then no invite is kept).
boost::asio::awaitable<pt_base::Result<std::string>> create_invite(std::shared_ptr<core::Core> core,
                                                                   core::RoomId room,
                                                                   std::uint64_t lifetime_secs);

// A saved contact with this key is marked verified.
bool is_verified(core::Core& core, const core::PeerKey& peer);

// ---- joining (the joiner's side) ----

// Reaches the ticket's owner, asks to join, waits for its answer and, when
// the reply's records prove the owner's ownership and this node's
// membership, stores the room. Frames the owner sends meanwhile are held
// and handled afterwards (dropped when the join fails). Errors: "you are
// already in that room", "that is your own invite", ensure_conn's, the
// stream's, "could not send the join request to the owner (timed out)",
// "no answer from the owner: timed out waiting for peer", "no answer from
// the owner: {}", "unexpected reply from the owner", the reply's decoding
// error, the deny_message of a refusal, "too large: room ...", "the owner's
// reply did not prove current room ownership — not joining", "the owner's
// reply did not actually admit you — not joining", "shutting down".
boost::asio::awaitable<pt_base::Status> join_with_ticket(std::shared_ptr<core::Core> core,
                                                         pt_proto::ticket::Ticket ticket);

// An accepting reply whose records proved it.
struct JoinedRoom {
    pt_proto::room::RoomState room;
    core::PeerKey founder;
    std::string name;   // as sent; cleaned when stored
    std::string topic;  // as sent
    std::vector<pt_proto::sign::Signed> offers;
};
// Checks the owner's reply frame (its kind and body) against the ticket
// for this node (`me`). Errors: "unexpected reply from the owner", the
// decoding error, the deny_message of a refusal, "too large: room ...",
// "the owner's reply did not prove current room ownership — not joining",
// "the owner's reply did not actually admit you — not joining".
pt_base::Result<JoinedRoom> check_join_reply(const pt_proto::ticket::Ticket& ticket,
                                             const core::PeerKey& me, std::uint16_t kind,
                                             const core::Bytes& body);

// ---- join requests (the owner's side) ----

// Handles one join request read from a two-way stream of `conn` from
// `peer`, answering on `send`. Failures that leave the joiner without a
// reply: the request's decoding error, "too large: nick", "room vanished",
// a certificate's signing error, the reply's encoding or writing error,
// "shutting down".
boost::asio::awaitable<pt_base::Status> on_join_request(std::shared_ptr<core::Core> core,
                                                        pt_net::Connection conn, core::PeerKey peer,
                                                        pt_net::SendStream& send, core::Bytes body);

// Answers a pending approval; an unknown or finished request is ignored.
void answer_join(core::Core& core, std::uint64_t request, bool accept);

// The accepting reply's body, halving the offers while it is longer than a
// frame's body may be; a reply too long without offers is returned as is
// (callers check). Errors: the encoder's.
pt_base::Result<core::Bytes> encode_accept_reply(const std::string& name, const std::string& topic,
                                                 std::vector<pt_proto::sign::Signed> certs,
                                                 std::vector<pt_proto::sign::Signed> offers);

// This node's own offers in the room, freshly signed: at most 200, and
// only while their sizes (plus 128 each) stay within 262144 bytes.
std::vector<pt_proto::sign::Signed> signed_offers_for(core::Core& core, const core::RoomId& room);

// Whether a knock by `peer` at `now` may go to the owner's user; on
// admission the peer waits 30 s and everyone 5 s before the next one.
// `waiting` is the number of knocks already waiting for an answer. Entries
// that have passed are purged first when there are more than 1024.
bool admit_knock(core::PeerMap<pt_rt::Instant>& until, pt_rt::Instant& gate, std::uint64_t waiting,
                 const core::PeerKey& peer, pt_rt::Instant now);

}  // namespace pt_node::rooms
