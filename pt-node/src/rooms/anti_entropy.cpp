// Repairing what pushes missed: the periodic sweep over dirty rooms, the
// room state sent on every new connection, and room digests.
#include <boost/asio/this_coro.hpp>

#include "conn/conns.hpp"
#include "conn/peers.hpp"
#include "conn/within.hpp"
#include "log.hpp"
#include "msg.hpp"
#include "rooms/room_sync.hpp"
#include "rooms/rooms_state.hpp"
#include "wire.hpp"

namespace pt_node::rooms {
using namespace core;
using namespace conn;

namespace {

// Brings room state back in step between peers by comparing hashes. The sweep takes the dirty
// rooms and sends full records to peers whose last noted hash in sync_sent differs from the local
// one. A peer's digest overwrites that note and can mark the room dirty again, so a mismatch found
// there is acted on by a later sweep. A new connection gets full room state at once, without
// touching sync_sent. Sends run as spawned tasks, so the callers don't wait for the network.
constexpr std::string_view kTarget = "pt_node::rooms";
using pt_proto::sign::Signed;
constexpr auto kRoomSyncKind = static_cast<std::uint16_t>(pt_proto::FrameKind::RoomSync);
constexpr auto kDigestKind = static_cast<std::uint16_t>(pt_proto::FrameKind::RoomDigest);

Co<void> sweep_send(std::shared_ptr<Core> core, RoomId r, PeerKey member, Hash32 hash,
                    std::shared_ptr<const Bytes> bytes) {
    (void)co_await send_room_sync_reliable(std::move(core), r, member, hash, std::move(bytes), 1);
}

Co<void> send_state(std::shared_ptr<Core> core, pt_net::Connection conn, Bytes body) {
    auto r = co_await within(*core, kRoomStateSendLimit,
                             send_uni_on(core, std::move(conn), kRoomSyncKind, std::move(body)));
    // An empty outer value means there is no send result to report; an error inside it is logged
    // and not retried here.
    if (r.value && !*r.value)
        PT_DEBUG(kTarget, "room state on new connection: " + r.value->error().message());
}

Co<void> send_digests(std::shared_ptr<Core> core, pt_net::Connection conn, DigestList list) {
    for (const auto& [r, hash] : list) {
        auto body = pt_proto::msg::to_body(pt_proto::msg::RoomDigest{r, hash});
        if (!body)
            continue;
        // Each digest gets its own time limit. A failed or late one doesn't hold back the rest; a
        // stop ends the list.
        auto sent = co_await within(*core, kDigestSendLimit,
                                    send_uni_on(core, conn, kDigestKind, std::move(*body)));
        if (sent.stopped)
            co_return;
    }
}

}  // namespace

void sync_anti_entropy_tick(Core& core) {
    // Works on a copy, because the loop erases from the set and takes the state lock, which must
    // not happen while dirty_rooms is held.
    std::vector<RoomId> dirty = core.rooms.dirty_rooms.with(
        [](auto& d) { return std::vector<RoomId>(d.begin(), d.end()); });
    const auto now = core.clock.now();
    for (const auto& r : dirty) {
        struct Copy {
            PeerKey owner;
            std::vector<PeerKey> members;
            Hash32 hash{};
            std::vector<Signed> records;
        };
        // Members, hash and records are copied under one lock, so the hash describes exactly the
        // records sent.
        auto copy = core.state.with([&](core::State& s) -> std::optional<Copy> {
            auto it = s.rooms.find(r);
            if (it == s.rooms.end() || !it->second.can_moderate(core.public_key)) {
                // A node that can't moderate the room has nothing to push. dirty_rooms is locked
                // here inside the state lock, so code holding dirty_rooms must not then wait for
                // the state.
                core.rooms.dirty_rooms.lock()->erase(r);
                return std::nullopt;
            }
            return Copy{it->second.owner(), it->second.members(), it->second.state_hash(),
                        it->second.export_records()};
        });
        if (!copy)
            continue;
        auto encoded = encode_room_records(copy->records);
        if (!encoded)
            continue;
        const bool i_own = copy->owner == core.public_key;
        std::vector<PeerKey> targets;
        core.rooms.sync_sent.with([&](auto& sent) {
            // No entry counts as lacking. If one member's entry equals the current hash and
            // another has none, just the second becomes a target.
            auto lacks = [&](const PeerKey& m) {
                auto it = sent.find({r, m});
                return it == sent.end() || it->second != copy->hash;
            };
            if (i_own) {
                for (const auto& m : copy->members)
                    if (m != core.public_key && lacks(m))
                        targets.push_back(m);
            } else if (lacks(copy->owner)) {
                // A moderator who isn't the owner sends to the owner alone.
                targets.push_back(copy->owner);
            }
        });
        // The room leaves the dirty set here, not after sending: it stays dirty until a sweep
        // finds that every peer it would target has the current hash.
        if (targets.empty()) {
            core.rooms.dirty_rooms.lock()->erase(r);
            continue;
        }
        const auto inflight = core.rooms.sync_inflight.with([&](auto& f) {
            return static_cast<std::uint64_t>(
                std::count_if(f.begin(), f.end(), [&](const auto& e) { return e.first == r; }));
        });
        PT_DEBUG(kTarget, "anti-entropy sweep",
                 {"targets", static_cast<std::uint64_t>(targets.size())}, {"inflight", inflight},
                 {"owner", i_own});
        // One encoded buffer is shared by the tasks for this room.
        auto bytes = std::make_shared<const Bytes>(std::move(*encoded));
        std::size_t unconnected = 0;
        for (const auto& m : targets) {
            if (!live_conn(core, m)) {
                const auto failed = conn::last_dial_failure(core, m);
                const bool failed_lately = failed && now - *failed < kSweepSkipAfterFailedDial;
                const bool backing_off = conn::held_off(core, m, now);
                // Connected targets skip these checks. The cap on unconnected ones counts per
                // room, and those passed over stay targets for a later sweep.
                if (failed_lately || backing_off || unconnected >= kSweepUnconnectedSends)
                    continue;
                ++unconnected;
            }
            spawn_task(core, [r, m, hash = copy->hash, bytes](std::shared_ptr<Core> c) {
                return sweep_send(std::move(c), r, m, hash, bytes);
            });
        }
    }
}

void send_room_state_on(Core& core, const pt_net::Connection& conn, const PeerKey& peer) {
    std::vector<std::pair<RoomId, PeerKey>> unflagged;
    std::vector<RoomId> kept;
    core.state.with([&](core::State& s) {
        for (const auto& [id, st] : s.rooms) {
            // Both sides must be members, or the room's records would reach an outsider.
            if (!st.is_member(core.public_key) || !st.is_member(peer))
                continue;
            const PeerKey owner = st.owner();
            if (owner == core.public_key || owner == peer || st.members().size() < kLargeRoom)
                kept.push_back(id);
            else
                unflagged.emplace_back(id, owner);
        }
    });
    // In a large room the owner passes the state on; only when this node has
    // no connection to the owner does the state travel this way.
    for (const auto& [id, owner] : unflagged)
        if (!live_conn(core, owner))
            kept.push_back(id);
    for (const auto& id : kept) {
        // The state lock was released after the selection, so the room may be gone by now and is
        // looked up again.
        auto records = core.state.with([&](core::State& s) -> std::optional<std::vector<Signed>> {
            auto it = s.rooms.find(id);
            if (it == s.rooms.end())
                return std::nullopt;
            return it->second.export_records();
        });
        if (!records)
            continue;
        auto body = encode_room_records(*records);
        if (!body)
            continue;
        // The coroutine takes its arguments by value, so they outlive the lambda's captures.
        spawn_task(core, [conn, b = std::move(*body)](std::shared_ptr<Core> c) {
            return send_state(std::move(c), conn, b);
        });
    }
}

// Does nothing for an empty list or a peer without a live connection; it never dials.
void send_room_digests_to(Core& core, const PeerKey& peer, DigestList list) {
    auto conn = live_conn(core, peer);
    if (!conn || list.empty())
        return;
    spawn_task(core, [conn = *conn, l = std::move(list)](std::shared_ptr<Core> c) {
        return send_digests(std::move(c), conn, l);
    });
}

void on_room_digest(Core& core, const PeerKey& sender, const RoomId& r, const Hash32& hash) {
    struct Seen {
        bool moderator = false;
        Hash32 mine{};
    };
    auto seen = core.state.with([&](core::State& s) -> std::optional<Seen> {
        auto it = s.rooms.find(r);
        if (it == s.rooms.end() || !it->second.is_member(core.public_key))
            return std::nullopt;
        const auto& st = it->second;
        // A digest from someone outside the room is dropped before it can alter sync_sent.
        if (!st.is_owner(sender) && !st.is_member(sender))
            return std::nullopt;
        return Seen{st.can_moderate(core.public_key), st.state_hash()};
    });
    if (!seen)
        return;
    // Noted even when this node is no moderator. If the entry held the current hash and the peer
    // now reports another, the sweep sees that peer as lacking again.
    core.rooms.sync_sent.lock()->insert_or_assign({r, sender}, hash);
    // A matching digest doesn't clear the dirty mark; the next sweep does so once no targets
    // remain.
    if (seen->moderator && hash != seen->mine) {
        PT_DEBUG(kTarget, "peer room digest differs; keeping room dirty",
                 {"peer", short_key(sender)});
        core.rooms.dirty_rooms.lock()->insert(r);
    }
}

}  // namespace pt_node::rooms
