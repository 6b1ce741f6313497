#include <algorithm>
#include <mutex>

#include "blocking.hpp"
#include "conn/leash.hpp"
#include "log.hpp"
#include "msg.hpp"
#include "names.hpp"
#include "rooms/moderation.hpp"
#include "rooms/room_sync.hpp"
#include "rooms/rooms.hpp"
#include "rooms/rooms_state.hpp"
#include "select.hpp"
#include "task.hpp"
#include "wire.hpp"

namespace pt_node::rooms {
using namespace core;
using namespace conn;

namespace {

constexpr auto kTarget = "pt_node::rooms";
constexpr auto kAudit = "audit";
using pt_proto::sign::Signed;

constexpr std::uint16_t k(pt_proto::FrameKind kind) {
    return static_cast<std::uint16_t>(kind);
}

bool holds(Core& core, const RoomId& room) {
    return core.state.with([&](core::State& s) { return s.rooms.contains(room); });
}

// Drops the kept leave of `room` (written with the next save).
void forget_leave(Core& core, const RoomId& room) {
    core.state.with([&](core::State& s) {
        if (std::erase_if(s.leaving,
                          [&](const store::LeaveRec& l) { return l.room == room.bytes; }) != 0)
            s.leaving_dirty = true;
    });
    core.request_save();
}

bool leave_kept(Core& core, const RoomId& room) {
    return core.state.with([&](core::State& s) {
        return std::any_of(s.leaving.begin(), s.leaving.end(),
                           [&](const store::LeaveRec& l) { return l.room == room.bytes; });
    });
}

// A leave note for `room` signed now, dated by this node's clock moved by
// `skew_ms` (the owner's clock as far as this node can tell, see
// State::clock_ahead); none when it cannot be made.
std::optional<Bytes> leave_note(Core& core, const RoomId& room, std::int64_t skew_ms) {
    const std::uint64_t now = core.now_ms();
    const std::uint64_t sent = skew_ms >= 0
                                   ? now + static_cast<std::uint64_t>(skew_ms)
                                   : now - std::min(now, static_cast<std::uint64_t>(-skew_ms));
    auto note = pt_proto::sign::sign_value(core.secret_key, pt_proto::sign::RecordKind::LeaveNote,
                                           pt_proto::msg::LeaveNote{room, sent});
    if (!note)
        return std::nullopt;
    auto body = pt_proto::msg::to_body(*note);
    if (!body)
        return std::nullopt;
    return std::move(*body);
}

// Sends the leave note to the owner until one try is acknowledged, the room
// is held again, its kept leave has gone, or a month has passed since the
// leave; the shutdown pauses it until the next run. Each try signs the note
// afresh, as the owner takes only recent ones. When this node saw the
// owner's clock differ from its own by more than half of what the owner
// allows, the note is dated by the owner's clock instead.
Co<void> leave_notice_task(std::shared_ptr<Core> core, PeerKey owner, RoomId room,
                           std::uint64_t since_unix, std::int64_t skew,
                           pt_rt::WatchReceiver<bool> shutdown) {
    const auto ex = co_await boost::asio::this_coro::executor;
    pt_rt::Duration wait = kLeaveRetryFirst;
    for (int attempt = 1;; ++attempt) {
        if (core->stopping.load() || shutdown.borrow())
            co_return;
        if (holds(*core, room) || !leave_kept(*core, room) ||
            core->now_unix() > since_unix + kLeaveGiveUpSecs) {
            forget_leave(*core, room);
            co_return;
        }
        std::string error = "the note could not be made";
        if (auto body = leave_note(*core, room, skew)) {
            auto send = pt_rt::spawn(ex, send_uni_acked(core, owner, k(pt_proto::FrameKind::Leave),
                                                        std::move(*body), kLeaveNoticeLimit));
            auto r = co_await pt_rt::select(send.on_join(), shutdown.on_changed());
            if (r.index() != 0) {
                send.abort();
                co_return;
            }
            auto sent = std::move(std::get<0>(r));
            if (!sent)
                error = sent.error().message();  // the task itself failed
            else if (!*sent)
                error = sent->error().message();
            else
                error.clear();
        }
        if (error.empty()) {
            forget_leave(*core, room);
            co_return;
        }
        PT_DEBUG(kTarget, "leave notice not delivered", {"peer", short_key(owner)},
                 {"attempt", attempt}, {"error", error});
        auto paused =
            co_await pt_rt::select(shutdown.on_changed(), pt_rt::after(wait, core->clock));
        if (paused.index() == 0)
            co_return;
        wait = std::min<pt_rt::Duration>(wait * 2, kLeaveRetryMost);
    }
}

void start_leave_notice(Core& core, const store::LeaveRec& l) {
    auto owner = store::peer_from_bytes(l.owner);
    if (!core.executor || !owner)
        return;
    pt_rt::spawn_detached(
        core.executor,
        leave_notice_task(core.shared_from_this(), *owner, RoomId{l.room}, l.since_unix,
                          clock_ahead_ms(l.owner_ahead_ms, l.owner_behind_ms),
                          core.shutdown.subscribe()));
}

// How far `owner`'s clock is ahead of this node's (ms) when this node saw
// it differ by more than half of what the owner allows; else 0.
std::int64_t owner_skew(Core& core, const PeerKey& owner) {
    return core.rooms.clock_ahead.with([&](auto& m) -> std::int64_t {
        auto it = m.find(owner);
        constexpr auto half = static_cast<std::int64_t>(kLeaveSkewMs / 2);
        const bool far = it != m.end() && (it->second > half || it->second < -half);
        return far ? it->second : 0;
    });
}

// A departure recorded from a task of its own; its failure is only logged.
Co<void> record_departure(std::shared_ptr<Core> core, RoomId room, PeerKey member) {
    if (auto r = co_await remove_member(core, room, member, false); !r)
        PT_DEBUG(kTarget, "could not record that a member left", {"peer", short_key(member)},
                 {"error", r.error().message()});
}

Co<void> send_quietly(std::shared_ptr<Core> core, PeerKey peer, Bytes body) {
    (void)co_await send_uni(std::move(core), peer, k(pt_proto::FrameKind::RoomSync),
                            std::move(body));
}

}  // namespace

Co<bool> tell_directly(std::shared_ptr<Core> core, PeerKey peer, const Bytes& body,
                       std::chrono::nanoseconds limit, int attempts, const char* what) {
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        auto r = co_await send_uni_acked(core, peer, k(pt_proto::FrameKind::RoomSync), body, limit);
        if (r)
            co_return true;
        PT_DEBUG(kTarget, what, {"peer", short_key(peer)}, {"attempt", attempt},
                 {"error", r.error().message()});
    }
    co_return false;
}

bool fold_history(Core& core, pt_proto::room::RoomState& room) {
    if (room.history_size() <= kRoomHistoryMost || !room.is_owner(core.public_key))
        return false;
    auto records = pt_proto::room::history_compaction(room, core.secret_key);
    if (!records) {
        PT_WARN(kTarget, "could not fold a room's history", {"error", records.error().to_string()});
        return false;
    }
    pt_proto::room::RoomState next = room;
    next.apply_batch(*records);
    if (next.history_floor() <= room.history_floor() || next.members() != room.members() ||
        next.admins() != room.admins() || next.banned() != room.banned()) {
        PT_WARN(kTarget, "a room's history was not folded: it would have moved someone");
        return false;
    }
    PT_INFO(kTarget, "folded a room's history", {"dropped", room.history_size()},
            {"floor", next.history_floor()});
    room = std::move(next);
    return true;
}

void leave_room(Core& core, const RoomId& room) {
    // The room, its saved record and its offers.
    bool published = false;
    core::RoomGone gone{room, {}, {}, false};
    auto& offers = gone.offers;
    core.state.with([&](core::State& s) {
        for (const auto& r : s.persist.rooms)
            if (r.id == room.bytes && r.published)
                published = true;
        for (const auto& o : s.persist.offers)
            if (o.room == room.bytes)
                offers.push_back(o.id);
        s.rooms.erase(room);
        s.chat_marks.erase(room);
        std::erase_if(s.persist.rooms, [&](const store::RoomRec& r) { return r.id == room.bytes; });
        std::erase_if(s.persist.offers,
                      [&](const store::OfferRec& o) { return o.room == room.bytes; });
    });
    // The saved records written; a published room's directory status shown again.
    core.save();
    // The floors above forget the room: a published room's directory
    // status is shown again, then its downloads and queue items, its share
    // records, the address notes of peers no longer room-mates, its shares in
    // the index, its members' presence and share sets go; open searches run
    // again without it.
    gone.published = published;
    core::announce(core, gone);
    // Connections of peers no longer room-mates are leashed.
    if (core.executor)
        leash_non_members(core.executor, core.shared_from_this());
    // Chat windows and room-state sync of the room's members.
    std::erase_if(*core.rooms.seen_clocks.lock(),
                  [&](const auto& e) { return e.first.first == room; });
    std::erase_if(*core.rooms.sync_sent.lock(),
                  [&](const auto& e) { return e.first.first == room; });
    core.rooms.dirty_rooms.lock()->erase(room);
    core.rooms.sync_soon.lock()->erase(room);
    // RoomLeft, in order with the other room events.
    {
        std::lock_guard order(core.rooms.room_event_lock);
        core.emit(api::Event::RoomLeft{room});
    }
    // ShareGone for each of the room's shares.
    for (const auto& id : gone.shares)
        core.emit(api::Event::ShareGone{id});
}

void leave_and_tell_owner(Core& core, const RoomId& room) {
    // The owner to tell, unless this node owns the room; kept with the
    // room's going, so that the save that drops the room keeps the leave.
    const auto owner_now = core.state.with([&](core::State& s) -> std::optional<PeerKey> {
        auto it = s.rooms.find(room);
        if (it == s.rooms.end() || it->second.owner() == core.public_key)
            return std::nullopt;
        return it->second.owner();
    });
    std::optional<store::LeaveRec> kept;
    if (owner_now) {
        const std::int64_t skew = owner_skew(core, *owner_now);
        kept = store::LeaveRec{room.bytes, owner_now->bytes, core.now_unix(),
                               skew > 0 ? static_cast<std::uint64_t>(skew) : 0,
                               skew < 0 ? static_cast<std::uint64_t>(-skew) : 0};
        core.state.with([&](core::State& s) {
            std::erase_if(s.leaving,
                          [&](const store::LeaveRec& l) { return l.room == room.bytes; });
            s.leaving.push_back(*kept);
            if (s.leaving.size() > kMaxPendingLeaves)
                s.leaving.erase(s.leaving.begin());
            s.leaving_dirty = true;
        });
    }
    // The room leaves this node.
    leave_room(core, room);
    // The note goes to the owner from a task of its own.
    if (kept)
        start_leave_notice(core, *kept);
}

void resume_leave_notices(Core& core) {
    const auto kept = core.state.with([](core::State& s) { return s.leaving; });
    for (const auto& l : kept)
        start_leave_notice(core, l);
}

std::string clock_gap_text(std::uint64_t ms) {
    const std::uint64_t secs = ms / 1000;
    const auto about = [](std::uint64_t n, const char* unit) {
        return "about " + std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
    };
    if (secs < 120)
        return about(secs, "second");
    if ((secs + 30) / 60 < 60)
        return about((secs + 30) / 60, "minute");
    if (secs < 2 * 86'400)
        return about((secs + 1800) / 3600, "hour");
    return about((secs + 43'200) / 86'400, "day");
}

void on_skewed_leave(Core& core, const RoomId& room, const PeerKey& sender, std::uint64_t sent,
                     std::uint64_t now) {
    std::string name;
    const bool told = core.state.with([&](core::State& s) {
        auto it = s.rooms.find(room);
        if (it == s.rooms.end() || it->second.owner() != core.public_key ||
            !it->second.is_member(sender))
            return false;
        for (const auto& r : s.persist.rooms)
            if (r.id == room.bytes)
                name = r.name;
        return true;
    });
    if (!told)
        return;
    const auto at = core.clock.now();
    const bool due = core.rooms.skew_told.with([&](auto& m) {
        auto [it, fresh] = m.try_emplace(core::RoomMember{room, sender}, at);
        if (!fresh && at - it->second < kLeaveSkewToldEvery)
            return false;
        it->second = at;
        return true;
    });
    if (!due)
        return;
    const std::string nick =
        pt_proto::names::display_safe(core.nick_of(sender), pt_proto::names::kNickClusters);
    core.sys(room, api::kNoticeWarning,
             nick + " left " + pt_proto::names::display_safe(name, kMaxRoomNameClusters) +
                 ", but the leave was not taken: the clocks of the two computers differ by " +
                 clock_gap_text(sent > now ? sent - now : now - sent) + " (" + nick + "'s is " +
                 (sent > now ? "ahead" : "behind") +
                 "). Ask them to set their clock right, or remove them with /kick.");
}

void on_leave(Core& core, const RoomId& room, const PeerKey& sender) {
    const bool record = core.state.with([&](core::State& s) {
        auto it = s.rooms.find(room);
        return it != s.rooms.end() && it->second.owner() == core.public_key &&
               it->second.is_member(sender) && sender != core.public_key;
    });
    if (record && core.executor)
        pt_rt::spawn_detached(core.executor,
                              record_departure(core.shared_from_this(), room, sender));
}

Co<pt_base::Status> remove_member(std::shared_ptr<Core> core, RoomId room, PeerKey member,
                                  bool kick) {
    // Checks, the record and the proofs in one locked view.
    auto made = core->state.with([&](core::State& s) -> pt_base::Result<std::vector<Signed>> {
        auto it = s.rooms.find(room);
        if (it == s.rooms.end())
            return pt_base::fail("unknown room");
        auto& rs = it->second;
        if (kick) {
            if (auto c = rs.can_kick(core->public_key, member); !c)
                return pt_base::fail(c.error().to_string());
        } else if (!rs.is_owner(core->public_key)) {
            return pt_base::fail("only the room owner can record a departure");
        }
        if (!rs.is_member(member))
            return pt_base::fail("that person is not in the room");
        const std::uint64_t epoch = rs.removal_epoch() + 1;
        pt_proto::ProtoResult<Signed> rec;
        if (rs.is_owner(core->public_key)) {
            rec = pt_proto::room::make_revoke(core->secret_key, room, member, epoch);
        } else {
            const Signed* proof = rs.admin_proof_for(core->public_key);
            if (!proof)
                return pt_base::fail("missing admin authority proof");
            rec = pt_proto::room::make_admin_revoke(core->secret_key, room, member, epoch, *proof);
        }
        if (!rec)
            return pt_base::fail(rec.error().to_string());
        if (auto a = rs.apply(*rec); !a)
            return pt_base::fail(a.error().to_string());
        (void)fold_history(*core, rs);
        std::vector<Signed> proofs;
        for (const auto* p : rs.removal_for(member))
            proofs.push_back(*p);
        if (proofs.empty())
            proofs = rs.export_records();
        return proofs;
    });
    if (!made)
        co_return std::unexpected(made.error());
    // The audit line.
    PT_INFO(kAudit, kick ? "member removed from room" : "member left the room",
            {"peer", short_key(member)});
    // The save; old records may be pruned soon.
    {
        auto save = [core] { core->save(); };
        (void)co_await pt_rt::spawn_blocking(std::move(save));
    }
    prune_soon(*core, room);
    // The notice.
    const std::string name = core->nick_of(member);
    if (kick)
        core->sys(room, api::kNoticeConfirm, name + " was removed from the room.");
    else
        core->sys(room, api::kNoticeInfo, name + " left the room.");
    // The room shown and pushed.
    emit_room_updated(*core, room);
    push_sync(*core, room);
    auto body = pt_proto::msg::to_body(*made);
    const auto ex = co_await boost::asio::this_coro::executor;
    if (!kick) {
        // A member who left is sent the records and leashed.
        if (body)
            pt_rt::spawn_detached(root_executor(ex), send_quietly(core, member, std::move(*body)));
        if (auto conn = live_conn(*core, member))
            leash(ex, core, *conn);
        co_return pt_base::Status{};
    }
    // A removed member is told directly; once told, the connection closes.
    const auto conn = live_conn(*core, member);
    bool told = false;
    if (body)
        told = co_await tell_directly(core, member, *body, kRemovalNoticeLimit,
                                      kRemovalNoticeAttempts, "removal notice not delivered");
    if (told)
        close_removed_conn(*core, member,
                           conn ? std::optional<std::uint64_t>(conn->id()) : std::nullopt,
                           "removed from room");
    else
        core->sys(room, api::kNoticeWarning,
                  name +
                      " was removed, but could not be told (offline?). Their copy of the room "
                      "stays as it was until they are reachable.");
    co_return pt_base::Status{};
}

}  // namespace pt_node::rooms
