// Creating rooms and invites, and the small membership questions that go
// with them.
#include <sodium.h>

#include <algorithm>

#include "blocking.hpp"
#include "conn/conns.hpp"
#include "log.hpp"
#include "names.hpp"
#include "rooms/room_ops.hpp"
#include "rooms/rooms.hpp"

namespace pt_node::rooms {
using namespace core;
using namespace conn;

namespace {

// Makes rooms owned by this node and the invite codes for them, and tells whether a contact is
// verified. create_room and create_invite change the shared state under its lock, try to save it
// through save_now, and only then emit their event. An invite's secret leaves in the code, while
// the room's record keeps its hash and expiry. The hint functions pick the addresses by which
// others can reach this node.
constexpr std::string_view kTarget = "pt_node::rooms";

// Only the six ASCII characters below count as space. Text made of nothing else comes back empty.
std::string trim(std::string_view s) {
    const auto ws = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    while (!s.empty() && ws(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && ws(s.back()))
        s.remove_suffix(1);
    return std::string(s);
}

// The write runs through spawn_blocking so that it does not hold up the coroutine's thread. Its
// result is dropped, so callers go on whether or not the save worked.
boost::asio::awaitable<void> save_now(std::shared_ptr<Core> core) {
    auto job = [core] { core->save(); };
    (void)co_await pt_rt::spawn_blocking(std::move(job));
}

}  // namespace

// Leaves the secret out and gives the hints only as a count, so a log line can neither open the
// room nor show addresses.
std::string log_form(const pt_proto::ticket::Ticket& t) {
    return "room " + t.room.hex() + ", owner " + short_key(t.peer) + ", expires " +
           std::to_string(t.expires) + ", " + std::to_string(t.hints.size()) + " hints";
}

std::string log_form(const pt_proto::msg::JoinRequest& r) {
    return "room " + r.room.hex() + ", nick " + std::to_string(r.nick.size()) + " bytes";
}

boost::asio::awaitable<RoomId> create_room(std::shared_ptr<Core> core, std::string name) {
    RoomId id;
    // The id is random and owes nothing to the name, so two rooms may carry the same name.
    randombytes_buf(id.bytes.data(), id.bytes.size());
    std::string clean = pt_proto::names::display_safe(trim(name), kMaxRoomNameClusters);
    // Tested after trimming and cleaning, so a name of spaces alone also becomes "room".
    if (clean.empty())
        clean = "room";
    // The live room and its saved record go in under one lock. create_invite looks for both and
    // refuses when either is absent.
    core->state.with([&](core::State& s) {
        s.rooms.insert_or_assign(id, pt_proto::room::RoomState(id, core->public_key));
        store::RoomRec rec;
        rec.id = id.bytes;
        rec.name = std::move(clean);
        rec.owner = core->public_key.bytes;
        s.persist.rooms.push_back(std::move(rec));
    });
    co_await save_now(core);
    emit_room_joined(*core, id);
    PT_DEBUG(kTarget, "room created", {"room", id.hex()});
    co_return id;
}

// Besides keeping to the range, this bounds what create_invite adds to the clock, however large
// the request.
std::uint64_t clamp_invite_lifetime(std::uint64_t secs) {
    return std::clamp(secs, kInviteMinSecs, kInviteMaxSecs);
}

std::vector<std::string> invite_hints(const pt_net::OwnAddr& own,
                                      const std::vector<pt_net::SocketAddr>& bound,
                                      bool relay_only) {
    std::vector<std::string> hints;
    // With relay_only the direct addresses stay out of the hints, and so do the bound sockets
    // further down.
    if (!relay_only)
        for (std::size_t i = 0; i < own.direct.size() && i < kMaxDirectHints; ++i)
            hints.push_back(own.direct[i].to_string());
    if (own.relay)
        hints.push_back(*own.relay);
    if (hints.empty() && !relay_only) {
        for (const auto& s : bound) {
            if (s.is_v6())
                continue;
            hints.push_back(s.is_unspecified()
                                ? pt_net::SocketAddr::v4({127, 0, 0, 1}, s.port()).to_string()
                                : s.to_string());
            break;
        }
    }
    return hints;
}

std::vector<std::string> reach_hints(const pt_net::OwnAddr& own,
                                     const std::vector<pt_net::SocketAddr>& bound, bool offline,
                                     bool relay_only) {
    if (!offline && own.relay) {
        // The relay first: it reaches the node from anywhere. The direct
        // addresses after it spare friends nearby the detour.
        std::vector<std::string> hints{*own.relay};
        for (std::size_t i = 0; !relay_only && i < own.direct.size() && i < kMaxDirectHints; ++i)
            hints.push_back(own.direct[i].to_string());
        return hints;
    }
    // Reached when offline or without a relay. Offline, relay_only is set aside, so local
    // addresses are still given; online with relay_only and no relay, the list is empty.
    return invite_hints(own, bound, relay_only && !offline);
}

boost::asio::awaitable<pt_base::Result<std::string>> create_invite(std::shared_ptr<Core> core,
                                                                   RoomId room,
                                                                   std::uint64_t lifetime_secs) {
    // Addresses and the home relay are known only once the endpoint is
    // online; an invite is made either way.
    if (!core->offline)
        (void)co_await core->endpoint.wait_online(
            std::chrono::duration_cast<std::chrono::milliseconds>(kOnlineWait));
    pt_proto::ticket::Ticket ticket;
    ticket.room = room;
    ticket.peer = core->public_key;
    randombytes_buf(ticket.secret.data(), ticket.secret.size());
    // The clock is read after the wait for the network, so waiting takes nothing off the invite's
    // lifetime.
    ticket.expires = core->now_unix() + clamp_invite_lifetime(lifetime_secs);
    ticket.hints =
        invite_hints(core->endpoint.own_addr(), core->endpoint.bound_sockets(), core->relay_only);

    auto made = core->state.with([&](core::State& s) -> pt_base::Result<std::string> {
        // Ownership is judged by the live room, not by the owner field of the saved record. An
        // unknown room gets the same sentence.
        auto it = s.rooms.find(room);
        if (it == s.rooms.end() || it->second.owner() != core->public_key)
            return pt_base::fail("only the room owner can create invites");
        auto rec = std::find_if(s.persist.rooms.begin(), s.persist.rooms.end(),
                                [&](const store::RoomRec& r) { return r.id == room.bytes; });
        if (rec == s.persist.rooms.end())
            return pt_base::fail("unknown room");
        const std::uint64_t now = core->now_unix();
        // An invite expiring this very second is still open.
        std::erase_if(rec->invites,
                      [&](const store::InviteRec& i) { return i.expires_unix < now; });
        if (rec->invites.size() >= kMaxOpenInvites)
            return pt_base::fail("too many open invites; wait for some to expire");
        // The code is made before the invite is kept, so one that cannot be
        // encoded takes no slot.
        auto code = ticket.encode();
        if (!code)
            return pt_base::fail(code.error().to_string());
        rec->invites.push_back(
            store::InviteRec{pt_proto::ticket::secret_hash(ticket.secret), ticket.expires});
        return std::move(*code);
    });
    // Wiped before the refusal is returned, so both outcomes pass here. Nothing below needs the
    // raw secret: the code is already encoded in `made`.
    sodium_memzero(ticket.secret.data(), ticket.secret.size());
    if (!made)
        co_return made;
    co_await save_now(core);
    core->emit(api::Event::InviteReady{*made, room, ticket.expires});
    PT_DEBUG(kTarget, "invite created", {"ticket", log_form(ticket)});
    co_return made;
}

// A peer without a contact record counts as not verified.
bool is_verified(Core& core, const PeerKey& peer) {
    return core.state.with([&](core::State& s) {
        return std::any_of(
            s.persist.contacts.begin(), s.persist.contacts.end(),
            [&](const store::ContactRec& c) { return c.id == peer.bytes && c.verified; });
    });
}

}  // namespace pt_node::rooms
