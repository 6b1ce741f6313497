// Room-state push: moderators send a room's whole record set to members
// that may lack it; receivers apply what they do not hold yet.
#include "rooms/room_sync.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <set>

#include <boost/asio/this_coro.hpp>

#include "blocking.hpp"
#include "conn/conns.hpp"
#include "conn/dispatch.hpp"
#include "conn/leash.hpp"
#include "conn/newcomer.hpp"
#include "conn/peers.hpp"
#include "conn/within.hpp"
#include "log.hpp"
#include "msg.hpp"
#include "room_records.hpp"
#include "rooms/moderation.hpp"
#include "rooms/room_ops.hpp"
#include "rooms/rooms_state.hpp"
#include "semaphore.hpp"
#include "task.hpp"
#include "time.hpp"
#include "wire.hpp"

namespace pt_node::rooms {
using namespace core;
using namespace conn;

namespace {

constexpr std::string_view kTarget = "pt_node::rooms";
using pt_proto::sign::Signed;
namespace room = pt_proto::room;
constexpr auto kRoomSyncKind = static_cast<std::uint16_t>(pt_proto::FrameKind::RoomSync);

std::optional<Hash32> sent_hash(Core& core, const RoomId& r, const PeerKey& member) {
    auto sent = core.rooms.sync_sent.lock();
    auto it = sent->find({r, member});
    if (it == sent->end())
        return std::nullopt;
    return it->second;
}

// Removes (room, member) from the in-flight set when the send ends.
struct InFlightGuard {
    Core& core;
    RoomMember key;
    ~InFlightGuard() { core.rooms.sync_inflight.lock()->erase(key); }
};

std::string room_name(core::State& s, const RoomId& r) {
    for (const auto& rec : s.persist.rooms)
        if (rec.id == r.bytes)
            return rec.name;
    return "this room";
}

// What a push needs of a room, taken under the state lock.
struct RoomCopy {
    PeerKey owner;
    std::vector<PeerKey> members;
    Hash32 hash{};
    std::vector<Signed> records;
};

// The room when this node may moderate it.
std::optional<RoomCopy> moderated_copy(Core& core, const RoomId& r) {
    return core.state.with([&](core::State& s) -> std::optional<RoomCopy> {
        auto it = s.rooms.find(r);
        if (it == s.rooms.end() || !it->second.can_moderate(core.public_key))
            return std::nullopt;
        return RoomCopy{it->second.owner(), it->second.members(), it->second.state_hash(),
                        it->second.export_records()};
    });
}

Co<void> send_and_log(std::shared_ptr<Core> core, RoomId r, PeerKey member, Hash32 hash,
                      std::shared_ptr<const Bytes> bytes) {
    if (!co_await send_room_sync_reliable(core, r, member, hash, std::move(bytes), 1))
        PT_DEBUG(kTarget, "sync to " + short_key(member) + " unacked (anti-entropy will retry)");
}

// An admin's push goes to the owner first; when the owner cannot be
// reached, members without a live connection are sent to directly.
Co<void> via_owner(std::shared_ptr<Core> core, RoomId r, PeerKey owner, Hash32 hash,
                   std::shared_ptr<const Bytes> bytes, std::vector<PeerKey> fallback) {
    if (co_await send_room_sync_reliable(core, r, owner, hash, bytes, 2))
        co_return;
    if (fallback.empty() || live_conn(*core, owner))
        co_return;
    const auto ex = root_executor(co_await boost::asio::this_coro::executor);
    auto permits = std::make_shared<pt_rt::Semaphore>(kFallbackSends);
    std::vector<pt_rt::Task<void>> sends;
    for (const auto& m : fallback) {
        auto permit = co_await permits->acquire();
        if (core->stopping.load())
            break;
        if (live_conn(*core, m))
            continue;
        auto one = [](std::shared_ptr<Core> c, RoomId r, PeerKey m, Hash32 h,
                      std::shared_ptr<const Bytes> b, pt_rt::Permit p) -> Co<void> {
            (void)co_await send_room_sync_reliable(c, r, m, h, std::move(b), 1);
            (void)p;
        };
        sends.push_back(pt_rt::spawn(ex, one(core, r, m, hash, bytes, std::move(permit))));
    }
    for (auto& t : sends)
        (void)co_await t.join();
}

// Sends a removed member its removal records: up to three acknowledged
// tries, then its connection is closed (unless it is still a room-mate).
Co<void> removal_notice(std::shared_ptr<Core> core, PeerKey member, Bytes body) {
    for (int i = 0; i < kSyncRemovalTries; ++i) {
        if (core->stopping.load())
            co_return;
        auto r = co_await send_uni_acked(core, member, kRoomSyncKind, body, kSyncRemovalLimit);
        if (r) {
            close_removed_conn(*core, member, std::nullopt, "removed from room");
            co_return;
        }
    }
}

Co<void> send_on_quietly(std::shared_ptr<Core> core, pt_net::Connection conn, Bytes body) {
    (void)co_await within(*core, kRoomStateSendLimit,
                          send_uni_on(core, std::move(conn), kRoomSyncKind, std::move(body)));
}

// The rooms this node is a member of that `sender` may moderate, with
// their current hashes.
DigestList moderated_by(Core& core, const PeerKey& sender) {
    DigestList out;
    core.state.with([&](core::State& s) {
        for (const auto& [id, st] : s.rooms)
            if (st.is_member(core.public_key) && st.can_moderate(sender))
                out.emplace_back(id, st.state_hash());
    });
    std::sort(out.begin(), out.end());
    return out;
}

Co<void> pass_task(std::shared_ptr<Core> core, RoomId r, PeerKey member, Hash32 hash,
                   std::shared_ptr<const Bytes> bytes, int attempts) {
    (void)co_await send_room_sync_reliable(std::move(core), r, member, hash, std::move(bytes),
                                           attempts);
}

}  // namespace

std::optional<Bytes> encode_room_records(const std::vector<Signed>& records) {
    static std::atomic<bool> told{false};
    auto body = pt_proto::msg::to_body(records);
    if (!body) {
        PT_WARN(kTarget, "room export could not be encoded", {"error", body.error().to_string()});
        return std::nullopt;
    }
    if (body->size() > pt_proto::wire::kMaxBody) {
        // The room's bounds keep an export far below one frame; a larger one
        // would be cut off by every receiver, so it is never sent.
        if (!told.exchange(true))
            PT_WARN(kTarget, "room export too large to send",
                    {"bytes", static_cast<std::uint64_t>(body->size())});
        return std::nullopt;
    }
    return std::move(*body);
}

void push_sync_soon(Core& core, const RoomId& r) {
    core.rooms.sync_soon.lock()->insert(r);
    core.rooms.dirty_rooms.lock()->insert(r);
    core.rooms.sync_notify.notify_one();
}

void flush_owner_relays(Core& core) {
    std::vector<RoomId> rooms;
    core.rooms.sync_soon.with([&](auto& soon) {
        rooms.assign(soon.begin(), soon.end());
        soon.clear();
    });
    for (const auto& r : rooms)
        push_sync(core, r);
}

void push_sync(Core& core, const RoomId& r) {
    auto copy = moderated_copy(core, r);
    if (!copy)
        return;
    auto encoded = encode_room_records(copy->records);
    if (!encoded)
        return;
    auto bytes = std::make_shared<const Bytes>(std::move(*encoded));
    core.rooms.dirty_rooms.lock()->insert(r);
    const bool i_own = copy->owner == core.public_key;
    const bool small = copy->members.size() < kLargeRoom;
    const bool owner_has = sent_hash(core, r, copy->owner) == copy->hash;

    std::vector<PeerKey> live, others;
    for (const auto& m : copy->members) {
        if (m == core.public_key || m == copy->owner || sent_hash(core, r, m) == copy->hash)
            continue;
        (live_conn(core, m) ? live : others).push_back(m);
    }
    std::vector<PeerKey> targets = std::move(live);
    targets.insert(targets.end(), others.begin(), others.end());

    if (!i_own && !owner_has) {
        std::vector<PeerKey> fallback = small ? std::vector<PeerKey>{} : targets;
        spawn_task(core, [=, owner = copy->owner, hash = copy->hash](std::shared_ptr<Core> c) {
            return via_owner(std::move(c), r, owner, hash, bytes, fallback);
        });
    }
    // In a large room an admin's change reaches the members through the
    // owner, which passes it on with one push of its own.
    if (!i_own && !small)
        return;
    for (const auto& m : targets)
        spawn_task(core, [=, hash = copy->hash](std::shared_ptr<Core> c) {
            return send_and_log(std::move(c), r, m, hash, bytes);
        });
}

Co<bool> send_room_sync_reliable(std::shared_ptr<Core> core, RoomId r, PeerKey member, Hash32 hash,
                                 std::shared_ptr<const Bytes> bytes, int attempts) {
    if (!core->rooms.sync_inflight.lock()->insert({r, member}).second)
        co_return true;  // the running send covers this one
    InFlightGuard guard{*core, {r, member}};
    bool delivered_once = false;
    for (int pass = 0; pass < kSyncPasses; ++pass) {
        if (sent_hash(*core, r, member) == hash)
            co_return true;
        bool delivered = false;
        for (int attempt = 1; attempt <= attempts; ++attempt) {
            if (core->stopping.load() || sent_hash(*core, r, member) == hash)
                co_return true;
            auto s = co_await send_uni_acked(core, member, kRoomSyncKind, *bytes, kSyncAckLimit);
            if (s) {
                delivered = true;
                break;
            }
            PT_DEBUG(kTarget, "room sync send failed", {"peer", short_key(member)},
                     {"error", s.error().message()});
            if (attempt < attempts)
                co_await pt_rt::sleep(kSyncRetryPause, core->clock);
        }
        if (!delivered)
            co_return delivered_once;
        delivered_once = true;
        // Peers that answer with digests are recorded by their digest; an
        // acknowledgement from one that does not is all there will be.
        const auto features = conn::peer_features(*core, member);
        if (features && (*features & pt_proto::msg::kFeatures) == 0)
            core->rooms.sync_sent.lock()->insert_or_assign({r, member}, hash);
        std::optional<std::vector<Signed>> newer;
        core->state.with([&](core::State& s) {
            auto it = s.rooms.find(r);
            if (it == s.rooms.end() || !it->second.can_moderate(core->public_key) ||
                !it->second.is_member(member))
                return;
            const Hash32 now = it->second.state_hash();
            if (now == hash)
                return;
            hash = now;
            newer = it->second.export_records();
        });
        if (!newer)
            co_return true;
        auto encoded = encode_room_records(*newer);
        if (!encoded)
            co_return true;
        bytes = std::make_shared<const Bytes>(std::move(*encoded));
    }
    co_return true;
}

pt_base::Status on_room_sync(Core& core, const PeerKey& sender, std::vector<Signed> records) {
    if (records.size() > kMaxRoomSyncRecords)
        return pt_base::fail("room sync too large");
    // Records held already go; the digests of before are the answer if
    // nothing is left.
    DigestList d0;
    core.state.with([&](core::State& s) {
        std::erase_if(records, [&](const Signed& rec) {
            return std::any_of(s.rooms.begin(), s.rooms.end(),
                               [&](const auto& e) { return e.second.has_signed(rec); });
        });
    });
    if (records.empty()) {
        d0 = moderated_by(core, sender);
        if (!d0.empty())
            send_room_digests_to(core, sender, std::move(d0));
        return pt_base::Status{};
    }
    // Opened and put in the order the room rules apply them in.
    struct Item {
        const Signed* rec;
        room::OpenedObj opened;
    };
    std::vector<Item> items;
    for (const auto& rec : records)
        if (auto o = room::open_obj(rec))
            items.push_back(Item{&rec, std::move(*o)});
    auto batch_class = [](const room::RoomObj& o) -> std::pair<int, std::uint64_t> {
        return std::visit(
            [](const auto& v) -> std::pair<int, std::uint64_t> {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, room::RoomObj::OwnerTransfer>)
                    return {0, v.record.seq};
                else if constexpr (std::is_same_v<V, room::RoomObj::AdminRole>)
                    return {1, v.record.epoch};
                else if constexpr (std::is_same_v<V, room::RoomObj::Revoke>)
                    return {2, v.record.epoch};
                else if constexpr (std::is_same_v<V, room::RoomObj::Ban>)
                    return {3, v.record.epoch};
                else if constexpr (std::is_same_v<V, room::RoomObj::AdminRevoke>)
                    return {4, v.record.epoch};
                else if constexpr (std::is_same_v<V, room::RoomObj::AdminBan>)
                    return {5, v.record.epoch};
                else
                    return {6, v.record.epoch};
            },
            o.value);
    };
    std::stable_sort(items.begin(), items.end(), [&](const Item& a, const Item& b) {
        return batch_class(a.opened.obj) < batch_class(b.opened.obj);
    });

    // Applied; the member lists of before are kept for the removals.
    std::map<RoomId, std::vector<PeerKey>> before;
    std::set<RoomId> changed;
    core.state.with([&](core::State& s) {
        for (const auto& item : items) {
            const RoomId& r = item.opened.obj.room();
            auto it = s.rooms.find(r);
            if (it == s.rooms.end())
                continue;
            auto& st = it->second;
            if (!st.is_owner(sender) && !st.is_member(sender))
                continue;
            if (!before.contains(r))
                before.emplace(r, st.members());
            auto applied = st.apply_opened(*item.rec, item.opened.signer, item.opened.obj);
            if (applied && *applied)
                changed.insert(r);
        }
    });

    // What each change means for this node.
    std::vector<RoomId> updated;
    for (const auto& r : changed) {
        struct After {
            bool held = false;
            bool member = false;
            bool banned = false;
            PeerKey owner;
            std::string name;
            std::optional<std::pair<Hash32, std::vector<Signed>>> relay;
            std::vector<std::pair<PeerKey, std::vector<Signed>>> removed;
        } a;
        core.state.with([&](core::State& s) {
            auto it = s.rooms.find(r);
            if (it == s.rooms.end())
                return;
            const auto& st = it->second;
            a.held = true;
            a.member = st.is_member(core.public_key);
            a.banned = st.is_banned(core.public_key);
            a.owner = st.owner();
            a.name = room_name(s, r);
            if (st.can_moderate(core.public_key) && a.owner != core.public_key && sender != a.owner)
                a.relay.emplace(st.state_hash(), st.export_records());
            if (!a.member)
                return;
            for (const auto& m : before[r]) {
                if (m == core.public_key || st.is_member(m))
                    continue;
                auto proofs = st.removal_for(m);
                if (proofs.empty())
                    continue;
                std::vector<Signed> recs;
                for (const auto* p : proofs)
                    recs.push_back(*p);
                a.removed.emplace_back(m, std::move(recs));
            }
        });
        if (!a.held)
            continue;
        if (!a.member) {
            const std::string text =
                (a.banned ? "You were banned from #" : "You were removed from #") + a.name + ".";
            // Everything that hangs on the room goes as when leaving it.
            leave_room(core, r);
            prune_soon(core, r);
            core.sys(std::nullopt, api::kNoticeConfirm, text);
            continue;
        }
        const bool i_own = a.owner == core.public_key;
        for (auto& [m, recs] : a.removed) {
            auto body = pt_proto::msg::to_body(recs);
            if (!body)
                continue;
            if (i_own) {
                spawn_task(core, [peer = m, b = std::move(*body)](std::shared_ptr<Core> c) {
                    return removal_notice(std::move(c), peer, b);
                });
            } else if (auto conn = live_conn(core, m)) {
                spawn_task(core, [conn = *conn, b = std::move(*body)](std::shared_ptr<Core> c) {
                    return send_on_quietly(std::move(c), conn, b);
                });
            }
        }
        prune_soon(core, r);
        if (!i_own && a.relay) {
            auto& [hash, recs] = *a.relay;
            if (sent_hash(core, r, a.owner) != hash) {
                if (auto encoded = encode_room_records(recs)) {
                    core.rooms.dirty_rooms.lock()->insert(r);
                    auto bytes = std::make_shared<const Bytes>(std::move(*encoded));
                    spawn_task(core,
                               [r, owner = a.owner, h = hash, bytes](std::shared_ptr<Core> c) {
                                   return pass_task(std::move(c), r, owner, h, bytes, 2);
                               });
                }
            }
        } else if (i_own) {
            push_sync_soon(core, r);
        }
        updated.push_back(r);
    }
    if (!updated.empty()) {
        core.request_save();
        for (const auto& r : updated)
            emit_room_updated(core, r);
    }
    // A change may have made the signer of a parked address note a room-mate:
    // its note is applied now and passed on, rather than waiting for a new one.
    if (!changed.empty()) {
        core::announce(core, core::MembersChanged{});
        // So do streams of newcomers held until the room state names them.
        peers_changed(core);
    }
    auto d1 = moderated_by(core, sender);
    if (!d1.empty())
        send_room_digests_to(core, sender, std::move(d1));
    return pt_base::Status{};
}

void note_clock(Core& core, const PeerKey& peer, std::uint64_t their_ms) {
    core.rooms.clock_ahead.lock()->insert_or_assign(peer, clock_ahead_ms(their_ms, core.now_ms()));
}

pt_rt::Notify& sync_wakeup(Core& core) {
    return core.rooms.sync_notify;
}

void forget_members_gone(Core& core, const RoomId& room) {
    // The room's members now, and those of every held room.
    std::set<PeerKey> members;
    std::set<PeerKey> everybody;
    core.state.with([&](core::State& st) {
        if (auto it = st.rooms.find(room); it != st.rooms.end())
            for (const auto& m : it->second.members())
                members.insert(m);
        for (const auto& [id, r] : st.rooms) {
            if (!r.is_member(core.public_key))
                continue;
            for (const auto& m : r.members())
                everybody.insert(m);
        }
    });
    // Chat windows and room-state sync of the room's former members go.
    auto stale = [&](const core::RoomMember& key) {
        return key.first == room && !members.contains(key.second);
    };
    core.rooms.seen_clocks.with(
        [&](auto& m) { std::erase_if(m, [&](const auto& kv) { return stale(kv.first); }); });
    core.rooms.sync_sent.with(
        [&](auto& m) { std::erase_if(m, [&](const auto& kv) { return stale(kv.first); }); });
    // What is kept of peers no longer in any room goes: their failed dials,
    // hold-offs and features, their clocks, and their private-message lanes
    // when idle (a lane with queued messages or a delivery running stays, so
    // nothing the user sent is dropped unseen).
    auto stranger = [&](const PeerKey& k) { return !everybody.contains(k); };
    conn::forget_strangers(core, stranger);
    core.rooms.clock_ahead.with(
        [&](auto& m) { std::erase_if(m, [&](const auto& kv) { return stranger(kv.first); }); });
    core.rooms.dm_lanes.with([&](auto& m) {
        std::erase_if(m, [&](const auto& kv) {
            return stranger(kv.first) && kv.second.queue.empty() && !kv.second.running;
        });
    });
}

void prune_soon(Core& core, const RoomId& r) {
    spawn_task(core, [r](std::shared_ptr<Core> c) -> Co<void> {
        auto prune = [c, r] {
            forget_members_gone(*c, r);
            core::announce(*c, core::MembersLost{r});
        };
        (void)co_await pt_rt::spawn_blocking(std::move(prune));
    });
}

}  // namespace pt_node::rooms
