#include "conn/dispatch.hpp"

#include <algorithm>
#include <expected>
#include <string>

#include "conn/conns.hpp"
#include "conn/hello.hpp"
#include "conn/refuse.hpp"
#include "log.hpp"
#include "msg.hpp"
#include "room_records.hpp"
#include "rooms/chat.hpp"
#include "rooms/moderation.hpp"
#include "rooms/room_sync.hpp"
#include "share.hpp"
#include "shares/addrs.hpp"
#include "shares/presence.hpp"
#include "shares/sets.hpp"
#include "shares/sync.hpp"
#include "task.hpp"
#include "transfer/offers.hpp"
#include "wire.hpp"

namespace pt_node::conn {
using namespace core;
using namespace rooms;

namespace {

using pt_proto::sign::RecordKind;
using pt_proto::sign::Signed;
using FK = pt_proto::FrameKind;
namespace msg = pt_proto::msg;

// Why a frame was dropped: the error's text, or nothing when it is ignored
// without a word.
using Checked = std::expected<void, std::string>;
const Checked kPass{};

constexpr std::uint16_t k(FK kind) {
    return static_cast<std::uint16_t>(kind);
}

bool parks(std::uint16_t kind) {
    switch (kind) {
        case k(FK::Hello):
        case k(FK::RoomSync):
        case k(FK::AddrNotes):
        case k(FK::Chat):
        case k(FK::Offer):
        case k(FK::ShareSet):
        case k(FK::SetDigest):
        case k(FK::Alive):
            return true;
        default:
            return false;
    }
}

template <typename T>
std::expected<std::pair<Signed, pt_proto::sign::Opened<T>>, std::string> open_record(
    const Bytes& body, RecordKind expected) {
    auto s = msg::from_body<Signed>(body);
    if (!s)
        return std::unexpected(s.error().to_string());
    auto o = s->open<T>(expected);
    if (!o)
        return std::unexpected(o.error().to_string());
    return std::pair{std::move(*s), std::move(*o)};
}

void reject(Core& core, const PeerKey& sender, std::uint16_t kind, const std::string& error) {
    PT_WARN("audit", "message rejected", {"peer", short_key(sender)}, {"kind", kind},
            {"error", error});
    core.sys(std::nullopt, api::kNoticeWarning,
             "ignored a bad message from " + core.nick_of(sender) + ": " + error);
}

Checked hello(Core& core, const PeerKey& sender, const Bytes& body) {
    auto h = msg::from_body<msg::Hello>(body);
    if (!h)
        return std::unexpected(h.error().to_string());
    if (auto c = h->check_limits(); !c)
        return std::unexpected(c.error().to_string());
    on_hello(core, sender, *h);
    return kPass;
}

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

Checked addr_notes(Core& core, const PeerKey& sender, const Bytes& body) {
    auto notes = msg::from_body<std::vector<Signed>>(body);
    if (!notes)
        return std::unexpected(notes.error().to_string());
    if (notes->size() > msg::kMaxAddrNotesPerFrame)
        return std::unexpected("too many address notes in one message");
    if (auto r = shares::addrs::on_addrs(core.shared_from_this(), sender, *notes); !r)
        return std::unexpected(r.error().message());
    return kPass;
}

Checked leave(Core& core, const PeerKey& sender, const Bytes& body) {
    auto r = open_record<msg::LeaveNote>(body, RecordKind::LeaveNote);
    if (!r)
        return std::unexpected(r.error());
    const auto& [rec, opened] = *r;
    if (opened.signer != sender)
        return std::unexpected("a leave notice must be signed by the member who is leaving");
    const std::uint64_t now = core.now_ms();
    const std::uint64_t sent = opened.record.sent;
    if ((sent > now ? sent - now : now - sent) > kLeaveSkewMs)
        return kPass;  // stale or from the future: ignored
    on_leave(core, opened.record.room, sender);
    return kPass;
}

Checked room_digest(Core& core, const PeerKey& sender, const Bytes& body) {
    auto d = msg::from_body<msg::RoomDigest>(body);
    if (!d)
        return std::unexpected(d.error().to_string());
    on_room_digest(core, sender, d->room, d->hash);
    return kPass;
}

Checked chat(Core& core, const PeerKey& sender, const Bytes& body) {
    auto r = open_record<msg::ChatBody>(body, RecordKind::ChatBody);
    if (!r)
        return std::unexpected(r.error());
    const auto& [rec, opened] = *r;
    if (auto c = opened.record.check_limits(); !c)
        return std::unexpected(c.error().to_string());
    if (opened.signer != sender)
        return std::unexpected(
            "event signer does not match the connection (relaying is not "
            "supported)");
    if (!is_member_of(core, opened.record.room, sender))
        return std::unexpected("sender is not a member of that room");
    if (!admit_chat_clock(core, opened.record.room, sender, opened.record.clock))
        return kPass;
    if (auto e = on_event(core, sender, opened.record); !e)
        return std::unexpected(e.error().message());
    return kPass;
}

Checked offer(Core& core, const PeerKey& sender, const Bytes& body) {
    auto r = open_record<msg::OfferBody>(body, RecordKind::OfferBody);
    if (!r)
        return std::unexpected(r.error());
    const auto& [rec, opened] = *r;
    if (auto c = opened.record.check_limits(); !c)
        return std::unexpected(c.error().to_string());
    if (opened.signer != sender)
        return std::unexpected("offer signer does not match the connection");
    if (!is_member_of(core, opened.record.room, sender))
        return std::unexpected("sender is not a member of that room");
    return transfer::on_offer(core, sender, opened.record, rec);
}

Checked share_set(Core& core, const PeerKey& sender, const Bytes& body) {
    auto s = msg::from_body<Signed>(body);
    if (!s)
        return std::unexpected(s.error().to_string());
    if (s->kind == pt_proto::sign::kind_of(RecordKind::ShareSet)) {
        // A set already held is not verified again: peers pass sets on.
        if (auto pre = msg::from_body<pt_proto::share::ShareSet>(s->body)) {
            auto sets = core.shares.sets.lock();
            auto it = sets->find({pre->room, s->signer});
            if (it != sets->end() && it->second.set == *s)
                return kPass;
        }
    }
    auto o = s->open<pt_proto::share::ShareSet>(RecordKind::ShareSet);
    if (!o)
        return std::unexpected(o.error().to_string());
    if (auto v = o->record.validate(); !v)
        return std::unexpected(v.error().to_string());
    if (o->record.owner != o->signer)
        return std::unexpected("a share list must be signed by the member it describes");
    if (o->signer == core.public_key)
        return kPass;
    if (!is_member_of(core, o->record.room, o->signer))
        return std::unexpected("the sharer is not a member of that room");
    if (!is_member_of(core, o->record.room, core.public_key))
        return std::unexpected("you are not in that room");
    // Applying waits for the sharer's earlier set: it runs as a task.
    if (!core.executor)
        return kPass;
    auto apply = [](std::shared_ptr<Core> core, PeerKey sender, Signed rec,
                    pt_proto::share::ShareSet set) -> boost::asio::awaitable<void> {
        auto r = co_await shares::sets::apply_checked(core, sender, std::move(rec), std::move(set));
        if (!r)
            reject(*core, sender, k(FK::ShareSet), r.error().message());
    };
    pt_rt::spawn_detached(
        core.executor, apply(core.shared_from_this(), sender, std::move(*s), std::move(o->record)));
    return kPass;
}

Checked set_digest(Core& core, const PeerKey& sender, const Bytes& body) {
    auto d = msg::from_body<msg::SetDigest>(body);
    if (!d)
        return std::unexpected(d.error().to_string());
    if (auto c = d->check_limits(); !c)
        return std::unexpected(c.error().to_string());
    shares::sets::on_digest(core.shared_from_this(), sender, *d);
    return kPass;
}

Checked alive(Core& core, const PeerKey& sender, const Bytes& body) {
    auto r = open_record<pt_proto::share::Alive>(body, RecordKind::Alive);
    if (!r)
        return std::unexpected(r.error());
    const auto& [rec, opened] = *r;
    if (opened.record.member != opened.signer)
        return std::unexpected("a heartbeat must be signed by the member it describes");
    if (opened.record.member == core.public_key)
        return kPass;
    if (!is_member_of(core, opened.record.room, opened.record.member) ||
        !is_member_of(core, opened.record.room, core.public_key))
        return std::unexpected("heartbeat for a room we or the sender are not in");
    shares::sets::on_alive(core.shared_from_this(), sender, rec, opened.record);
    return kPass;
}

}  // namespace

Admission admit_uni(Core& core, const pt_net::Connection& conn, const PeerKey& sender,
                    std::uint16_t kind, const Bytes& body, std::atomic<bool>& stranger_hello) {
    const bool joining = core.rooms.joins_pending.lock()->contains(sender);
    const bool known = !joining && is_known_peer(core, sender);
    if (joining || known) {
        if (joining && parks(kind)) {
            auto held = core.conn.held_frames.lock();
            if (held->size() < kMaxHeldFrames)
                held->push_back(HeldFrame{sender, kind, body});
            return Admission::parked;
        }
        dispatch_uni(core, sender, kind, body);
        return Admission::dispatched;
    }
    if (kind == k(FK::Hello) && !stranger_hello.exchange(true))
        return Admission::ignored;
    conn::refuse(core, conn, "stream");
    return Admission::refused;
}

void dispatch_uni(Core& core, const PeerKey& sender, std::uint16_t kind, const Bytes& body) {
    Checked r;
    switch (kind) {
        case k(FK::Hello):
            r = hello(core, sender, body);
            break;
        case k(FK::RoomSync):
            r = room_sync(core, sender, body);
            break;
        case k(FK::AddrNotes):
            r = addr_notes(core, sender, body);
            break;
        case k(FK::Leave):
            r = leave(core, sender, body);
            break;
        case k(FK::RoomDigest):
            r = room_digest(core, sender, body);
            break;
        case k(FK::Chat):
            r = chat(core, sender, body);
            break;
        case k(FK::Offer):
            r = offer(core, sender, body);
            break;
        case k(FK::ShareSet):
            r = share_set(core, sender, body);
            break;
        case k(FK::SetDigest):
            r = set_digest(core, sender, body);
            break;
        case k(FK::Alive):
            r = alive(core, sender, body);
            break;
        default:
            return;  // not a notification this node knows
    }
    if (!r)
        reject(core, sender, kind, r.error());
}

bool admit_chat_clock(Core& core, const RoomId& room, const PeerKey& sender, std::uint64_t clock) {
    auto seen = core.rooms.seen_clocks.lock();
    auto& e = (*seen)[{room, sender}];
    if (e.recent.contains(clock))
        return false;
    const std::uint64_t reach =
        clock > UINT64_MAX - kChatWindowMs ? UINT64_MAX : clock + kChatWindowMs;
    if (reach <= e.highest)
        return false;  // too old
    const std::uint64_t m = std::max(e.highest, clock);
    const std::uint64_t floor = m > kChatWindowMs ? m - kChatWindowMs : 0;
    std::erase_if(e.recent, [&](std::uint64_t c) { return c < floor; });
    if (e.recent.size() >= kMaxSeenClocks)
        return false;
    e.recent.insert(clock);
    e.highest = m;
    return true;
}

void replay_held(Core& core, const PeerKey& owner) {
    if (core.rooms.joins_pending.lock()->contains(owner))
        return;
    std::vector<HeldFrame> mine;
    {
        auto held = core.conn.held_frames.lock();
        auto split = std::stable_partition(held->begin(), held->end(),
                                           [&](const HeldFrame& f) { return f.peer != owner; });
        std::move(split, held->end(), std::back_inserter(mine));
        held->erase(split, held->end());
    }
    for (const auto& f : mine)
        dispatch_uni(core, f.peer, f.kind, f.body);
}

void replay_held_hellos(Core& core, const PeerKey& owner) {
    std::vector<HeldFrame> hellos;
    {
        auto held = core.conn.held_frames.lock();
        auto split = std::stable_partition(held->begin(), held->end(), [&](const HeldFrame& f) {
            return f.peer != owner || f.kind != k(FK::Hello);
        });
        std::move(split, held->end(), std::back_inserter(hellos));
        held->erase(split, held->end());
    }
    for (const auto& f : hellos)
        dispatch_uni(core, f.peer, f.kind, f.body);
}

void discard_held(Core& core, const PeerKey& owner) {
    if (core.rooms.joins_pending.lock()->contains(owner))
        return;
    auto held = core.conn.held_frames.lock();
    std::erase_if(*held, [&](const HeldFrame& f) { return f.peer == owner; });
}

}  // namespace pt_node::conn
