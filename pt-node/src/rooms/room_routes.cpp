/*
 * Connects incoming room frames to the code that acts on them. Each one-way handler decodes its
 * body, checks what can be checked at this point and passes the result on; it returns an error
 * text when a check or the later step fails, and kPass when the frame was taken or quietly
 * dropped. The two-way handlers only adapt their arguments. register_routes ties handlers to frame
 * kinds with their limits, and the two peer callbacks refresh the interface when a connection or a
 * peer changes.
 */
#include "rooms/room_routes.hpp"

#include <string>
#include <utility>
#include <vector>

#include "conn/conns.hpp"
#include "conn/peers.hpp"
#include "conn/routes.hpp"
#include "conn/serve.hpp"
#include "core/core.hpp"
#include "msg.hpp"
#include "room_records.hpp"
#include "rooms/chat.hpp"
#include "rooms/dm_ops.hpp"
#include "rooms/moderation.hpp"
#include "rooms/room_ops.hpp"
#include "rooms/room_sync.hpp"
#include "rooms/rooms.hpp"
#include "wire.hpp"

namespace pt_node::rooms {

namespace {

using conn::Checked;
using conn::kPass;
using core::Bytes;
using core::Core;
using core::PeerKey;
using pt_proto::sign::RecordKind;
using pt_proto::sign::Signed;
using FK = pt_proto::FrameKind;
namespace msg = pt_proto::msg;

// Only decoding and the record count are checked here. on_room_sync decides record by record
// whether the sender belongs to the room concerned, since one batch may name several rooms.
Checked room_sync(Core& core, const PeerKey& sender, const Bytes& body) {
    auto records = msg::from_body<std::vector<Signed>>(body);
    if (!records)
        return std::unexpected(records.error().to_string());
    if (records->size() > kMaxRoomSyncRecords)
        return std::unexpected("room sync too large");
    if (auto r = on_room_sync(core, sender, std::move(*records)); !r)
        return std::unexpected(r.error().message());
    return kPass;
}

Checked leave(Core& core, const PeerKey& sender, const Bytes& body) {
    auto r = conn::open_record<msg::LeaveNote>(body, RecordKind::LeaveNote);
    if (!r)
        return std::unexpected(r.error());
    const auto& [rec, opened] = *r;
    // The connection's key must match the signature, so a member can take only itself out of a
    // room, even with a validly signed note from someone else.
    if (opened.signer != sender)
        return std::unexpected("a leave notice must be signed by the member who is leaving");
    const std::uint64_t now = core.now_ms();
    const std::uint64_t sent = opened.record.sent;
    // The times are unsigned, so the smaller is taken from the larger: with now 5000 and sent 2000
    // the gap is 3000, where sent - now would wrap to a huge number. A gap of exactly kLeaveSkewMs
    // is still accepted.
    if ((sent > now ? sent - now : now - sent) > kLeaveSkewMs) {
        // Stale or from the future: not taken, as it may be an old note
        // sent again.
        on_skewed_leave(core, opened.record.room, sender, sent, now);
        return kPass;
    }
    on_leave(core, opened.record.room, sender);
    return kPass;
}

// The digest is not a signed record, so it counts as the word of the connected peer, whose key is
// passed along with it.
Checked room_digest(Core& core, const PeerKey& sender, const Bytes& body) {
    auto d = msg::from_body<msg::RoomDigest>(body);
    if (!d)
        return std::unexpected(d.error().to_string());
    on_room_digest(core, sender, d->room, d->hash);
    return kPass;
}

// Checks run from the line itself to its place in the room: signature, limits, signer, membership,
// then clock. A line refused earlier never reaches admit_chat_clock or on_event.
Checked chat(Core& core, const PeerKey& sender, const Bytes& body) {
    auto r = conn::open_record<msg::ChatBody>(body, RecordKind::ChatBody);
    if (!r)
        return std::unexpected(r.error());
    const auto& [rec, opened] = *r;
    if (auto c = opened.record.check_limits(); !c)
        return std::unexpected(c.error().to_string());
    if (opened.signer != sender)
        return std::unexpected(
            "event signer does not match the connection (relaying is not "
            "supported)");
    if (!conn::is_member_of(core, opened.record.room, sender))
        return std::unexpected("sender is not a member of that room");
    // A clock that is not admitted drops the line without an error, unlike the checks above.
    if (!admit_chat_clock(core, opened.record.room, sender, opened.record.clock))
        return kPass;
    if (auto e = on_event(core, sender, opened.record); !e)
        return std::unexpected(e.error().message());
    return kPass;
}

// The send stream is held by reference across the await, so the caller must keep it alive until
// this coroutine ends.
boost::asio::awaitable<pt_base::Status> join_request(std::shared_ptr<Core> core,
                                                     pt_net::Connection conn, PeerKey peer,
                                                     pt_net::SendStream& send, pt_net::RecvStream&,
                                                     Bytes body) {
    co_return co_await on_join_request(std::move(core), std::move(conn), peer, send,
                                       std::move(body));
}

boost::asio::awaitable<pt_base::Status> private_message(std::shared_ptr<Core> core,
                                                        pt_net::Connection, PeerKey peer,
                                                        pt_net::SendStream& send,
                                                        pt_net::RecvStream&, Bytes body) {
    // body can be passed without a move because the parameter lives in this coroutine's frame
    // until on_dm finishes.
    co_return co_await dm::on_dm(std::move(core), peer, send, body);
}

}  // namespace

void register_routes(Core& core) {
    auto& routes = conn::routes(core);
    // A room state is sent to every member at once, as long as its records
    // make it.
    routes.uni(
        FK::RoomSync,
        {.handle = room_sync, .cap = conn::kFormatMax, .parks = true, .bounded_sends = true});
    // Leave notes and digests name only a handler and keep the route defaults for everything else.
    routes.uni(FK::Leave, {.handle = leave});
    routes.uni(FK::RoomDigest, {.handle = room_digest});
    routes.uni(FK::Chat, {.handle = chat, .cap = conn::kChatStreamCap, .parks = true});
    // Strangers ask to join: the request is read before any membership.
    routes.bi(FK::JoinRequest, {join_request, false, "join request"});
    // The flag is true here but false for join requests, which come from strangers. Private
    // messages also get a size cap of their own.
    routes.bi(FK::Dm, {private_message, true, "private message", conn::kDmStreamCap});
}

// The state goes out on the connection named in the event, rather than on one looked up by the
// peer's key.
void on_peer_connected(Core& core, const core::PeerConnected& e) {
    emit_rooms_of(core, e.peer);
    send_room_state_on(core, e.conn, e.peer);
}

// Refreshes summaries only; no room state is sent, as no new connection is involved.
void on_peer_changed(Core& core, const core::PeerChanged& e) {
    emit_rooms_of(core, e.peer);
}

}  // namespace pt_node::rooms
