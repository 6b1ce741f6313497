#include "shares/presence.hpp"

#include <algorithm>
#include <set>

#include "conn/conns.hpp"
#include "conn/heard.hpp"
#include "conn/leash.hpp"
#include "conn/peers.hpp"
#include "log.hpp"
#include "msg.hpp"
#include "rooms/room_ops.hpp"
#include "rooms/room_sync.hpp"
#include "rooms/rooms.hpp"
#include "shares/addrs.hpp"
#include "shares/indexing.hpp"
#include "shares/records.hpp"
#include "shares/sets.hpp"
#include "shares/shares_state.hpp"
#include "shares/sync.hpp"
#include "task.hpp"
#include "wire.hpp"

namespace pt_node::shares::sets {

namespace {

constexpr const char* kTarget = "pt_node::sets";
using FK = pt_proto::FrameKind;
using pt_proto::PeerKey;

constexpr std::uint16_t k(FK kind) {
    return static_cast<std::uint16_t>(kind);
}

std::vector<PeerKey> members_of(Core& core, const api::RoomId& room) {
    return core.membership().members(room).value_or(std::vector<PeerKey>{});
}

std::vector<api::RoomId> my_rooms(Core& core) {
    std::vector<api::RoomId> out;
    core.membership().each_room([&](const api::RoomId& id, const core::Membership::Room& room) {
        if (room.is_member(core.public_key))
            out.push_back(id);
    });
    return out;
}

// The next presence sequence: above the last one taken and at least
// `floor`, taken in one atomic step, so no two records share one.
std::uint64_t next_seq(std::atomic<std::uint64_t>& a, std::uint64_t floor) {
    std::uint64_t cur = a.load();
    std::uint64_t next;
    do {
        next = std::max(cur + 1, floor);
    } while (!a.compare_exchange_weak(cur, next));
    return next;
}

}  // namespace

std::optional<pt_proto::sign::Signed> alive_for(Core& core, const api::RoomId& room, bool leaving) {
    const auto set_seq = core.shares.sets.with([&](auto& sets) -> std::optional<std::uint64_t> {
        auto it = sets.find({room, core.public_key});
        if (it == sets.end())
            return std::nullopt;
        return it->second.seq;
    });
    if (!set_seq)
        return std::nullopt;
    const bool shares = core.shares.records.with([&](auto& list) {
        return std::any_of(list.begin(), list.end(), [&](const store::ShareRec& r) {
            return r.mine && r.room == room.bytes;
        });
    });
    if (!shares)
        return std::nullopt;
    // One atomic step per record: two records signed at once never share a
    // sequence, whatever their rooms.
    const std::uint64_t seq = next_seq(core.shares.alive_seq, core.now_ms());
    pt_proto::share::Alive a{room, core.public_key, *set_seq, seq, leaving};
    auto rec = pt_proto::sign::sign_value(core.secret_key, pt_proto::sign::RecordKind::Alive, a);
    if (!rec)
        return std::nullopt;
    return std::move(*rec);
}

void push_alive(std::shared_ptr<Core> core, const api::RoomId& room,
                const pt_proto::sign::Signed& rec, const std::vector<PeerKey>& except) {
    if (!core->executor)
        return;
    auto body = pt_proto::msg::to_body(rec);
    if (!body)
        return;
    for (const auto& m : members_of(*core, room)) {
        if (m == core->public_key || std::find(except.begin(), except.end(), m) != except.end())
            continue;
        auto conn = conn::live_conn(*core, m);
        if (!conn)
            continue;
        auto send = [](std::shared_ptr<Core> core, pt_net::Connection conn,
                       pt_base::Bytes bytes) -> boost::asio::awaitable<void> {
            (void)co_await conn::send_uni_on(core, std::move(conn), k(FK::Alive), std::move(bytes));
        };
        pt_rt::spawn_detached(core->executor, send(core, std::move(*conn), *body));
    }
}

void heartbeat_tick(std::shared_ptr<Core> core) {
    for (const auto& room : my_rooms(*core))
        if (auto rec = alive_for(*core, room, false))
            push_alive(core, room, *rec, {});
}

void push_goodbyes(std::shared_ptr<Core> core) {
    for (const auto& room : my_rooms(*core))
        if (auto rec = alive_for(*core, room, true))
            push_alive(core, room, *rec, {});
}

void on_alive(std::shared_ptr<Core> core, const PeerKey& from, const pt_proto::sign::Signed& rec,
              const pt_proto::share::Alive& alive) {
    const core::RoomMember key{alive.room, alive.member};
    // Only a newer record counts; the member is seen now.
    const bool fresh = core->shares.presence.with([&](auto& p) {
        auto& e = p[key];
        if (alive.seq <= e.seq)
            return false;
        e.seq = alive.seq;
        if (alive.leaving)
            e.seen.reset();
        else
            e.seen = core->clock.now();
        return true;
    });
    if (!fresh)
        return;
    // A record straight from its member carries that member's wall clock:
    // what a leave note to it is dated by when the two clocks differ.
    if (from == alive.member && !alive.leaving)
        rooms::note_clock(*core, from, alive.seq);
    // Heard from, though maybe through others: in a large room its row
    // shows it online without a connection to it.
    const bool not_connected = !conn::live_conn(*core, alive.member);
    if (alive.leaving) {
        conn::forget_heard(*core, alive.member);
        if (not_connected)
            rooms::emit_large_rooms_of(*core, alive.member);
    } else if (conn::heard_from(*core, alive.member) && not_connected) {
        rooms::emit_large_rooms_of(*core, alive.member);
    }
    if (alive.leaving) {
        evict_sharer(*core, alive.room, alive.member);
    } else {
        const std::uint64_t held = core->shares.sets.with([&](auto& sets) -> std::uint64_t {
            auto it = sets.find(key);
            return it == sets.end() ? 0 : it->second.seq;
        });
        if (held < alive.set_seq)
            if (auto conn = conn::live_conn(*core, from))
                send_digest_on(core, std::move(*conn), from);
    }
    // The record passed on to the other room-mates.
    push_alive(core, alive.room, rec, {from, alive.member});
}

bool sharer_online(Core& core, const api::RoomId& room, const PeerKey& sharer) {
    if (sharer == core.public_key)
        return true;
    const auto seen = core.shares.presence.with([&](auto& p) -> std::optional<pt_rt::Instant> {
        auto it = p.find({room, sharer});
        return it == p.end() ? std::nullopt : it->second.seen;
    });
    if (seen) {
        const auto age =
            std::chrono::duration_cast<std::chrono::seconds>(core.clock.now() - *seen).count();
        if (age <= kOnlineWindowSecs)
            return true;
    }
    return conn::live_conn(core, sharer).has_value() && conn::is_member_of(core, room, sharer);
}

void evict_offline_tick(Core& core) {
    // Members not connected and not heard from lately are shown offline.
    for (const auto& peer : conn::take_unheard(core))
        if (!conn::live_conn(core, peer))
            rooms::emit_large_rooms_of(core, peer);
    // The records are copied first: the online test takes other locks.
    const auto pairs = core.shares.records.with([](auto& list) {
        std::set<std::pair<store::Bytes16, store::Bytes32>> out;
        for (const auto& r : list)
            if (!r.mine)
                out.emplace(r.room, r.from);
        return out;
    });
    for (const auto& [room_bytes, from_bytes] : pairs) {
        auto from = store::peer_from_bytes(from_bytes);
        if (!from)
            continue;
        const api::RoomId room{room_bytes};
        if (!sharer_online(core, room, *from))
            evict_sharer(core, room, *from);
    }
}

void evict_sharer(Core& core, const api::RoomId& room, const PeerKey& sharer) {
    std::vector<core::ShareId> gone;
    core.shares.records.with([&](std::vector<store::ShareRec>& list) {
        std::erase_if(list, [&](const store::ShareRec& r) {
            const bool hit = !r.mine && r.room == room.bytes && r.from == sharer.bytes;
            if (hit)
                gone.push_back(r.id);
            return hit;
        });
    });
    core.shares.sets.with([&](auto& sets) { sets.erase({room, sharer}); });
    if (gone.empty())
        return;
    core.shares.index.with([&](index::Index& idx) { idx.remove_from(room, sharer); });
    for (const auto& id : gone) {
        core.shares.manifests.with([&](auto& m) { m.erase(id); });
        core.emit(api::Event::ShareGone{id});
    }
    PT_INFO(kTarget, "member went offline: their shares were removed from view",
            {"peer", conn::short_key(sharer)});
    shares::gc_manifest_cache(core);
    index::schedule_rerun(core);
}

std::chrono::seconds reconnect_backoff(std::uint32_t failures) {
    const std::uint32_t n = std::max<std::uint32_t>(failures, 1);
    return std::chrono::seconds(
        std::min<std::uint64_t>(15ull << std::min<std::uint32_t>(n - 1, 5), 300));
}

std::set<PeerKey> reconnect_targets(Core& core) {
    std::set<PeerKey> out;
    core.membership().each_room([&](const api::RoomId&, const core::Membership::Room& room) {
        if (!room.is_member(core.public_key))
            return;
        // Presence in a small room is a live connection, so every
        // member is kept in reach; a large one leans on its owner.
        const auto members = room.members();
        if (members.size() <= rooms::kSmallRoom)
            out.insert(members.begin(), members.end());
        else
            out.insert(room.owner());
    });
    out.erase(core.public_key);
    return out;
}

void reconnect_tick(std::shared_ptr<Core> core) {
    const auto now = core->clock.now();
    for (const auto& peer : reconnect_targets(*core)) {
        if (conn::live_conn(*core, peer)) {
            conn::clear_hold_off(*core, peer);
            continue;
        }
        if (conn::held_off(*core, peer, now))
            continue;
        auto permit = core->shares.reconnect_sem.try_acquire();
        if (!permit)
            return;
        if (!core->executor)
            return;
        auto dial = [](std::shared_ptr<Core> core, PeerKey peer,
                       pt_rt::Permit permit) -> boost::asio::awaitable<void> {
            auto r = co_await conn::ensure_conn(core, peer);
            if (r) {
                conn::clear_hold_off(*core, peer);
            } else {
                conn::hold_off(*core, peer, reconnect_backoff);
                PT_DEBUG(kTarget, "reconnect to a room-mate failed: " + r.error().message(),
                         {"peer", conn::short_key(peer)});
            }
            (void)permit;
        };
        pt_rt::spawn_detached(core->executor, dial(core, peer, std::move(*permit)));
    }
}

void prune_non_members(std::shared_ptr<Core> core, const api::RoomId& room) {
    // The room's members now.
    const auto current = members_of(*core, room);
    const std::set<PeerKey> members(current.begin(), current.end());
    auto member = [&](const PeerKey& k) { return members.contains(k); };
    // Share records of people no longer members go.
    std::vector<core::ShareId> gone;
    core->shares.records.with([&](std::vector<store::ShareRec>& list) {
        std::erase_if(list, [&](const store::ShareRec& r) {
            if (r.room != room.bytes)
                return false;
            const auto from = store::peer_from_bytes(r.from);
            const bool hit = !from || !member(*from);
            if (hit)
                gone.push_back(r.id);
            return hit;
        });
    });
    // Their share sets and presence go (the rooms floor has forgotten their
    // chat windows, room-state sync and clocks before it announced the loss).
    auto stale = [&](const core::RoomMember& key) {
        return key.first == room && !member(key.second);
    };
    core->shares.sets.with(
        [&](auto& m) { std::erase_if(m, [&](const auto& kv) { return stale(kv.first); }); });
    core->shares.presence.with(
        [&](auto& m) { std::erase_if(m, [&](const auto& kv) { return stale(kv.first); }); });
    // Fetch failures of the gone shares are forgotten.
    if (!gone.empty())
        core->shares.manifest_failures.with([&](auto& f) {
            for (const auto& id : gone)
                f.erase(id);
        });
    // Address notes of strangers go.
    addrs::drop_notes_of_strangers(*core);
    // Received offers of the room from people no longer members.
    core->state.with([&](core::State& st) {
        std::erase_if(st.persist.offers, [&](const store::OfferRec& o) {
            if (o.mine || o.room != room.bytes)
                return false;
            const auto from = store::peer_from_bytes(o.from);
            return !from || !member(*from);
        });
    });
    // The index forgets shares of people no longer members.
    core->shares.index.with([&](index::Index& idx) {
        std::set<PeerKey> sharers;
        for (const auto& [id, s] : idx.shares)
            if (s.room == room && !member(s.from))
                sharers.insert(s.from);
        for (const auto& s : sharers)
            idx.remove_from(room, s);
    });
    // The gone shares' cached lists, stored files and queue items go.
    for (const auto& id : gone) {
        core->shares.manifests.with([&](auto& m) { m.erase(id); });
        core->store->delete_share_files(id);
        core::announce(*core, core::ShareGone{id});
        core->emit(api::Event::ShareGone{id});
    }
    if (!gone.empty()) {
        shares::save_shares(*core);
        save_sets(*core);
        core->save();
    }
    // Non-members' connections are leashed; open searches run again.
    if (core->executor)
        conn::leash_non_members(core->executor, core);
    index::schedule_rerun(*core);
}

}  // namespace pt_node::shares::sets
