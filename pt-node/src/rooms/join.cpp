// Joining a room through its owner: the request, the wait for the owner's
// user, the checks of the reply against the ticket, and storing the room.

#include <algorithm>

#include "blocking.hpp"
#include "conn/close_code.hpp"
#include "conn/conns.hpp"
#include "conn/dispatch.hpp"
#include "conn/hello.hpp"
#include "conn/io.hpp"
#include "conn/net_settings.hpp"
#include "conn/newcomer.hpp"
#include "conn/peers.hpp"
#include "log.hpp"
#include "names.hpp"
#include "room_records.hpp"
#include "rooms/room_ops.hpp"
#include "rooms/room_sync.hpp"
#include "rooms/rooms.hpp"
#include "rooms/wait.hpp"
#include "wire.hpp"

namespace pt_node::rooms {
using namespace core;
using namespace conn;

namespace {

constexpr std::string_view kTarget = "pt_node::rooms";
using FK = pt_proto::FrameKind;
using pt_proto::sign::Signed;
namespace msg = pt_proto::msg;
constexpr std::uint16_t k(FK kind) {
    return static_cast<std::uint16_t>(kind);
}

// The stream's open, the request and the end of the sending side.
Co<pt_base::Result<pt_net::RecvStream>> send_request(pt_net::Connection conn, Bytes request) {
    auto bi = co_await conn.open_bi();
    if (!bi)
        co_return pt_base::fail(bi.error().message());
    auto [send, recv] = std::move(*bi);
    if (auto w = co_await conn::io::write_frame(send, k(FK::JoinRequest), request); !w)
        co_return std::unexpected(w.error());
    // The whole request is out. A peer that has read it may stop this side
    // before the end is queued here (the owner answers at once and drops the
    // stream's rest); its answer is then already on the way, and the reply
    // decides. Retrying instead would spend the invite on a second request.
    if (auto f = send.finish(); !f && f.error().kind != pt_net::StreamError::stopped)
        co_return pt_base::fail(f.error().text());
    co_return std::move(recv);
}

Co<pt_base::Result<conn::io::Frame>> read_reply(pt_net::RecvStream& recv) {
    co_return co_await conn::io::detail::read_frame_unlimited(recv);
}

// Until the owner's greeting is parked, its nick is known, or the wait ends.
Co<void> await_owner_hello(Core& core, const PeerKey& owner) {
    const auto until = core.clock.now() + kOwnerHelloWait;
    while (!conn::holds_hello(core, owner) && !conn::knows_nick(core, owner) &&
           core.clock.now() < until)
        co_await pt_rt::sleep(kOwnerHelloPoll, core.clock);
}

Co<bool> pause_then_true(Core& core) {
    co_await pt_rt::sleep(kJoinRetryPause, core.clock);
    co_return true;
}

// One attempt: a connection, the request, the reply. `waiting_shown` is
// set once the user has been told that the owner decides.
struct Attempt {
    std::optional<conn::io::Frame> reply;
    std::optional<pt_net::Connection> conn;  // the connection the request went on
    std::optional<pt_rt::Instant> started;   // when the stream was about to open
    std::string error;
    bool final = false;  // no second attempt, whatever the timing
};

// An owner whose user gave up is not asked again. Told here as well as
// where the connection's service ends, so that the event comes before the
// join's failure.
void owner_cancelled(Core& core, const PeerKey& owner, const pt_net::Connection& conn, Attempt& a) {
    if (!is_peer_cancel(conn))
        return;
    core.emit(api::Event::PeerCancelled{owner});
    a.error = "the room's owner cancelled";
    a.final = true;
}

Co<Attempt> attempt(std::shared_ptr<Core> core, const PeerKey& owner, const Bytes& request,
                    bool& waiting_shown) {
    Attempt a;
    auto conn = co_await ensure_conn(core, owner);
    if (!conn) {
        a.error = conn.error().message();
        a.final = true;
        co_return a;
    }
    a.conn = *conn;
    a.started = core->clock.now();
    auto sent =
        co_await detail::bounded(*core, *a.started + kJoinSendLimit, send_request(*conn, request));
    if (sent.end == detail::WaitEnd::stopping) {
        a.error = "shutting down";
        a.final = true;
        co_return a;
    }
    if (sent.end == detail::WaitEnd::timed_out ||
        (!*sent.value && core->clock.now() >= *a.started + kJoinSendLimit)) {
        a.error = "could not send the join request to the owner (timed out)";
        co_return a;
    }
    if (!*sent.value) {
        a.error = sent.value->error().message();
        owner_cancelled(*core, owner, *conn, a);
        co_return a;
    }
    pt_net::RecvStream recv = std::move(**sent.value);
    if (!waiting_shown) {
        waiting_shown = true;
        core->sys(std::nullopt, api::kNoticeInfo, "Waiting for the owner to approve you…");
    }
    const auto read_until = core->clock.now() + kJoinReplyWait;
    auto got = co_await detail::bounded(*core, read_until, read_reply(recv));
    if (got.end == detail::WaitEnd::stopping) {
        a.error = "shutting down";
        a.final = true;
        co_return a;
    }
    if (got.end == detail::WaitEnd::timed_out || (!*got.value && core->clock.now() >= read_until)) {
        a.error = "no answer from the owner: timed out waiting for peer";
        co_return a;
    }
    if (!*got.value) {
        a.error = "no answer from the owner: " + got.value->error().message();
        owner_cancelled(*core, owner, *conn, a);
        co_return a;
    }
    a.reply = std::move(**got.value);
    co_return a;
}

// Steps from the first contact to the stored room; the caller holds the
// join's guard and handles the held frames.
Co<pt_base::Status> join_steps(std::shared_ptr<Core> core, const pt_proto::ticket::Ticket& ticket) {
    const PeerKey owner = ticket.peer;
    core->sys(std::nullopt, api::kNoticeInfo, "Contacting the room owner…");

    // A connection made while the two nodes shared no room is not reused:
    // the owner may have leashed it already.
    if (!is_known_peer(*core, owner)) {
        const std::optional<pt_net::Connection> old = conn::unregister_conn(*core, owner);
        if (old && !old->close_reason())
            conn::close_conn(*old, conn::CloseCode::ended, "rejoining");
    }

    msg::JoinRequest req;
    req.room = ticket.room;
    req.secret = ticket.secret;
    req.nick = core->state.with([](core::State& s) { return s.persist.nick; });
    auto body = msg::to_body(req);
    wipe(req.secret);
    if (!body)
        co_return pt_base::fail(body.error().to_string());

    bool waiting_shown = false;
    Attempt a = co_await attempt(core, owner, *body, waiting_shown);
    if (!a.reply && !a.final && a.started && core->clock.now() - *a.started < kJoinFastFailure) {
        conn::unregister_conn_if(*core, owner, *a.conn);
        PT_DEBUG(kTarget, "retrying join on fresh connection", {"peer", short_key(owner)});
        auto pause = co_await detail::bounded(*core, core->clock.now() + kJoinRetryPause * 2,
                                              pause_then_true(*core));
        if (pause.end == detail::WaitEnd::stopping)
            co_return pt_base::fail("shutting down");
        a = co_await attempt(core, owner, *body, waiting_shown);
    }
    wipe(*body);
    if (!a.reply)
        co_return pt_base::fail(a.error.empty() ? std::string("join failed") : a.error);

    auto checked = check_join_reply(ticket, core->public_key, a.reply->kind, a.reply->body);
    if (!checked) {
        // Expired by the owner's clock while this one gives it a while yet:
        // the owner's clock is ahead by at least that much.
        const std::uint64_t now = core->now_unix();
        if (checked.error().message() == msg::deny_message(msg::DenyReason::InviteExpired) &&
            ticket.expires > now + kInviteClockSlackSecs)
            co_return pt_base::fail(
                "that invite has expired by the owner's clock, though by this computer's it has " +
                clock_gap_text((ticket.expires - now) * 1000) +
                " left: the clocks of the two computers differ by at least that much");
        co_return std::unexpected(checked.error());
    }
    JoinedRoom& joined = *checked;
    const bool stored = core->state.with([&](core::State& s) {
        if (s.rooms.contains(ticket.room))
            return false;
        s.rooms.insert_or_assign(ticket.room, std::move(joined.room));
        store::RoomRec rec;
        rec.id = ticket.room.bytes;
        rec.name = pt_proto::names::display_safe(joined.name, kMaxRoomNameClusters);
        rec.topic = pt_proto::names::display_safe(joined.topic, kMaxRoomTopicClusters);
        rec.owner = joined.founder.bytes;
        s.persist.rooms.push_back(std::move(rec));
        return true;
    });
    if (!stored)
        co_return pt_base::fail("you are already in that room");
    // Members who reached this node before it knew them are known now.
    peers_changed(*core);
    auto save = [core] { core->save(); };
    (void)co_await pt_rt::spawn_blocking(std::move(save));
    // The owner's greeting, held until now, names it in the room's first
    // announcement.
    co_await await_owner_hello(*core, owner);
    replay_held_hellos(*core, owner);
    emit_room_joined(*core, ticket.room);
    PT_INFO(kTarget, "joined room", {"ticket", log_form(ticket)});

    remember_addrs(*core, owner, ticket.hints);
    suggest_relays_from(*core, ticket.hints, core->nick_of(owner));
    const auto ex = co_await boost::asio::this_coro::executor;
    hello_to(ex, core, owner);
    core::announce(*core, core::RoomJoined{ticket.room, owner});

    // The owner's offers come as if it had sent them.
    const std::size_t n = std::min(joined.offers.size(), kJoinOffersHandled);
    for (std::size_t i = 0; i < n; ++i) {
        const Signed& rec = joined.offers[i];
        auto frame = msg::to_body(rec);
        if (!frame)
            continue;
        const bool set = rec.kind == pt_proto::sign::kind_of(pt_proto::sign::RecordKind::ShareSet);
        dispatch_uni(*core, owner, set ? k(FK::ShareSet) : k(FK::Offer), *frame);
    }
    co_return pt_base::Status{};
}

}  // namespace

pt_base::Result<JoinedRoom> check_join_reply(const pt_proto::ticket::Ticket& ticket,
                                             const PeerKey& me, std::uint16_t kind,
                                             const Bytes& body) {
    if (kind != k(FK::JoinReply))
        return pt_base::fail("unexpected reply from the owner");
    auto reply = msg::from_body<msg::JoinReply>(body);
    if (!reply)
        return pt_base::fail(reply.error().to_string());
    if (auto* deny = std::get_if<msg::DenyReason>(&reply->value))
        return pt_base::fail(std::string(msg::deny_message(*deny)));
    if (auto c = reply->check_limits(); !c)
        return pt_base::fail(c.error().to_string());
    auto& accept = std::get<msg::JoinAccept>(reply->value);

    // The records decide, not the reply's word: the ticket's key must own
    // the room by them, and they must admit this node.
    const PeerKey founder = pt_proto::room::infer_founder(ticket.peer, accept.certs);
    JoinedRoom out{pt_proto::room::RoomState(ticket.room, founder), founder, std::move(accept.name),
                   std::move(accept.topic), std::move(accept.offers)};
    (void)out.room.apply_batch(accept.certs);
    if (out.room.owner() != ticket.peer)
        return pt_base::fail(
            "the owner's reply did not prove current room ownership — not joining");
    if (!out.room.is_member(me))
        return pt_base::fail("the owner's reply did not actually admit you — not joining");
    return out;
}

Co<pt_base::Status> join_with_ticket(std::shared_ptr<Core> core, pt_proto::ticket::Ticket ticket) {
    if (core->state.with([&](core::State& s) { return s.rooms.contains(ticket.room); }))
        co_return pt_base::fail("you are already in that room");
    if (ticket.peer == core->public_key)
        co_return pt_base::fail("that is your own invite");
    const PeerKey owner = ticket.peer;
    conn::add_hints(*core, owner, parse_hints(ticket.hints), parse_relay_hints(ticket.hints));

    auto guard = conn::hold_join_through(*core, owner);
    auto r = co_await join_steps(core, ticket);
    wipe(ticket.secret);
    guard.release();
    if (!r) {
        discard_held(*core, owner);
        PT_DEBUG(kTarget, "join failed: " + r.error().message(), {"peer", short_key(owner)});
        co_return r;
    }
    replay_held(*core, owner);
    // The owner learns what this node holds and pushes anything newer.
    const auto hash = core->state.with([&](core::State& s) -> std::optional<Hash32> {
        auto it = s.rooms.find(ticket.room);
        if (it == s.rooms.end())
            return std::nullopt;
        return it->second.state_hash();
    });
    if (hash)
        send_room_digests_to(*core, owner, {{ticket.room, *hash}});
    co_return r;
}

}  // namespace pt_node::rooms
