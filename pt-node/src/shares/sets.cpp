/*
 * Keeps the signed list of shares that each member publishes per room, both this node's own and
 * those of others. rebuild_my_set gathers the own records, signs them under a higher sequence
 * number, holds the result and saves it; push_set sends a set to connected members. An incoming
 * set goes through apply_set, which checks it, and apply_checked, which brings the share records
 * into line, holds the set, cleans up and passes it on. Held sets are keyed by (room, owner), and
 * a higher sequence number replaces a lower one. Only own sets are written to disk and read back.
 */
#include "shares/sets.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "blocking.hpp"
#include "conn/conns.hpp"
#include "conn/hello.hpp"
#include "conn/net_settings.hpp"
#include "conn/peers.hpp"
#include "log.hpp"
#include "msg.hpp"
#include "names.hpp"
#include "rooms/room_ops.hpp"
#include "shares/indexing.hpp"
#include "shares/records.hpp"
#include "shares/shares_state.hpp"
#include "task.hpp"
#include "wire.hpp"

namespace pt_node::shares::sets {

namespace share = pt_proto::share;

// Shares 2,000,000 entries out among the members, counting at least 8 and giving each at least
// 20,000. So 5 members get 250,000 each, 50 get 40,000, and from 100 members on it stays at
// 20,000.
std::uint64_t sharer_entry_quota(std::uint64_t members) {
    const std::uint64_t n = std::max<std::uint64_t>(members, 8);
    const std::uint64_t part = n > 2'000'000 ? 0 : 2'000'000 / n;
    return std::max<std::uint64_t>(20'000, part);
}

// Sends `raw`, the id the owner gave the share, not the record's local id. Receivers derive their
// own id from room, owner and this value, and rec_from_header keeps it as `raw`.
share::ShareHeader header_for(const store::ShareRec& rec) {
    share::ShareHeader h;
    h.room = api::RoomId{rec.room};
    h.id = rec.raw;
    h.name = rec.name;
    h.count = rec.count;
    h.total_size = rec.total_size;
    h.manifest_root = rec.manifest_root;
    h.manifest_size = rec.manifest_size;
    h.first_seen_ms = rec.first_seen_ms;
    return h;
}

// Room and owner come from the signed set, while the id, nick, searchable mark and time are the
// caller's own findings. The result is marked as not mine, so it must not be used for this node's
// shares.
store::ShareRec rec_from_header(const share::ShareSet& set, const share::ShareHeader& header,
                                const store::ShareId& id, std::string from_nick, bool searchable,
                                std::uint64_t first_seen_ms) {
    store::ShareRec r;
    r.id = id;
    r.room = set.room.bytes;
    r.from = set.owner.bytes;
    r.from_nick = std::move(from_nick);
    r.name = header.name;
    r.count = header.count;
    r.total_size = header.total_size;
    r.manifest_root = header.manifest_root;
    r.manifest_size = header.manifest_size;
    r.mine = false;
    r.raw = header.id;
    r.searchable = searchable;
    // The sharer's own first-seen time is not trusted for ordering here.
    r.first_seen_ms = first_seen_ms;
    return r;
}

// Does not send anything; the signed set is returned for that. With no shares left it still signs
// a set with an empty list, which makes apply_checked on the other side drop the records it had.
pt_base::Result<Signed> rebuild_my_set(Core& core, const api::RoomId& room) {
    std::vector<share::ShareHeader> headers = core.shares.records.with([&](auto& list) {
        std::vector<share::ShareHeader> out;
        for (const auto& r : list)
            if (r.mine && r.room == room.bytes)
                out.push_back(header_for(r));
        return out;
    });
    // Tested before anything is signed or stored, so a refusal leaves the held set and its
    // sequence number as they were.
    if (headers.size() > kMaxOwnShares)
        return pt_base::fail("you can share at most " + std::to_string(kMaxOwnShares) +
                             " things per room; remove one first");
    const core::RoomMember key{room, core.public_key};
    // One above the held set, or 1 for the first. With the clock rule below, a held 1000 at time
    // 5000 gives 5000, and a clock set back to 900 still gives 1001.
    std::uint64_t seq = core.shares.sets.with([&](auto& sets) -> std::uint64_t {
        auto it = sets.find(key);
        return it == sets.end() ? 1 : it->second.seq + 1;
    });
    // Never below the clock: a node that lost its sets file still issues
    // sets newer than the ones its room-mates hold.
    seq = std::max(seq, core.now_ms());

    share::ShareSet set;
    set.room = room;
    set.owner = core.public_key;
    set.seq = seq;
    set.nick = core.nick_of(core.public_key);
    set.addrs = my_lan_addrs(core);
    set.shares = std::move(headers);
    auto signed_set = pt_proto::to_result(
        pt_proto::sign::sign_value(core.secret_key, pt_proto::sign::RecordKind::ShareSet, set));
    if (!signed_set)
        return std::unexpected(signed_set.error());
    // Stored only once signing has worked, and before save_sets, which writes what it finds in
    // this map.
    core.shares.sets.with([&](auto& sets) { sets[key] = HeldSet{seq, *signed_set}; });
    save_sets(core);
    return signed_set;
}

std::vector<std::string> my_lan_addrs(const Core& core) {
    std::vector<std::string> out;
    if (core.relay_only || !core.endpoint)
        return out;
    for (const auto& a : core.endpoint.own_addr().direct) {
        if (out.size() == 4)
            break;
        out.push_back(a.to_string());
    }
    if (!out.empty())
        return out;
    for (const auto& s : core.endpoint.bound_sockets()) {
        if (s.is_v6())
            continue;
        out.push_back(s.is_unspecified() ? "127.0.0.1:" + std::to_string(s.port()) : s.to_string());
        break;
    }
    return out;
}

// Works out the encoded body and the receivers without sending. Empty bytes mean that encoding
// failed, which push_set takes as nothing to do; an unknown room gives a body but no receivers.
SetPush plan_push(Core& core, const api::RoomId& room, const Signed& set,
                  const std::vector<pt_proto::PeerKey>& except) {
    SetPush plan;
    auto body = pt_proto::msg::to_body(set);
    if (!body)
        return plan;
    plan.bytes = std::move(*body);
    std::vector<pt_proto::PeerKey> members =
        core.membership().members(room).value_or(std::vector<pt_proto::PeerKey>{});
    for (const auto& m : members)
        if (m != core.public_key && std::find(except.begin(), except.end(), m) == except.end())
            plan.to.push_back(m);
    return plan;
}

namespace {

// Takes everything by value because it runs detached, after push_set has returned and its
// variables are gone. A failed send is logged and not repeated.
boost::asio::awaitable<void> send_set(std::shared_ptr<Core> core, pt_net::Connection conn,
                                      pt_proto::PeerKey peer, pt_base::Bytes bytes) {
    auto r = co_await conn::send_uni_on(core, std::move(conn),
                                        static_cast<std::uint16_t>(pt_proto::FrameKind::ShareSet),
                                        std::move(bytes));
    if (!r)
        PT_DEBUG("pt_node::sets", "share set push failed: " + r.error().message(),
                 {"peer", conn::short_key(peer)});
}

}  // namespace

void push_set(const boost::asio::any_io_executor& ex, std::shared_ptr<Core> core,
              const api::RoomId& room, const Signed& set,
              const std::vector<pt_proto::PeerKey>& except) {
    // Encoded once for all receivers; each send then gets its own copy of the bytes.
    SetPush plan = plan_push(*core, room, set, except);
    if (plan.bytes.empty())
        return;
    for (const auto& peer : plan.to) {
        // Only connected members: a set is never worth a dial.
        auto conn = conn::live_conn(*core, peer);
        if (!conn)
            continue;
        pt_rt::spawn_detached(conn::root_executor(ex),
                              send_set(core, std::move(*conn), peer, plan.bytes));
    }
}

namespace {

bool member_of(Core& core, const api::RoomId& room, const pt_proto::PeerKey& key) {
    return conn::is_member_of(core, room, key);
}

}  // namespace

// The tests run from cheap to costly, with the signature opened only for a set that is not already
// held. A set that is merely of no use returns success; one that breaks a rule returns an error.
boost::asio::awaitable<pt_base::Status> apply_set(std::shared_ptr<Core> core,
                                                  pt_proto::PeerKey from, pt_base::ByteView body) {
    // The record decoded.
    auto decoded = pt_proto::msg::from_body<Signed>(body);
    if (!decoded)
        co_return std::unexpected(decoded.error().to_error());
    const Signed signed_set = std::move(*decoded);
    // A set gossiped back costs no signature check.
    if (signed_set.kind == pt_proto::sign::kind_of(pt_proto::sign::RecordKind::ShareSet)) {
        // Compares the whole signed value, not just owner and sequence number, so a set altered in
        // any part misses this shortcut and faces the full checks.
        const bool known = core->shares.sets.with([&](auto& sets) {
            return std::any_of(sets.begin(), sets.end(),
                               [&](const auto& kv) { return kv.second.set == signed_set; });
        });
        if (known)
            co_return pt_base::Status{};
    }
    // Opened as a share set.
    auto opened = signed_set.open<share::ShareSet>(pt_proto::sign::RecordKind::ShareSet);
    if (!opened)
        co_return std::unexpected(opened.error().to_error());
    const share::ShareSet& set = opened->record;
    if (auto v = set.validate(); !v)
        co_return std::unexpected(v.error().to_error());
    // Signed by the member it describes, and not this node's own.
    if (set.owner != opened->signer)
        co_return pt_base::fail("a share list must be signed by the member it describes");
    // Own records come from this node alone. Applied here, the entries would go through
    // rec_from_header and be recorded as somebody else's.
    if (set.owner == core->public_key)
        co_return pt_base::Status{};
    // Both sides must be members of the room.
    if (!member_of(*core, set.room, set.owner))
        co_return pt_base::fail("the sharer is not a member of that room");
    if (!member_of(*core, set.room, core->public_key))
        co_return pt_base::fail("you are not in that room");
    co_return co_await apply_checked(std::move(core), from, signed_set, set);
}

// Expects a set that has passed the checks in apply_set; here only its age and the room's limits
// are tested. The arguments are copies, as the coroutine may be suspended while it still needs
// them.
boost::asio::awaitable<pt_base::Status> apply_checked(std::shared_ptr<Core> core,
                                                      pt_proto::PeerKey from, Signed signed_set,
                                                      share::ShareSet set) {
    const api::RoomId room = set.room;
    const pt_proto::PeerKey owner = set.owner;

    // 7 to 17 for one (room, sharer) at a time.
    const core::RoomMember key{room, owner};
    // Held until the records and the held set agree. Without it two sets of one sharer could both
    // pass the age test, and the older one might write its records last.
    auto guard = co_await core->shares.set_locks.lock(key);
    // Newest wins.
    const bool stale = core->shares.sets.with([&](auto& sets) {
        // An equal number counts as old too: with 12 held, 11 and 12 are dropped and 13 is taken.
        // A dropped set ends here, before it can touch presence, hints or nick.
        auto it = sets.find(key);
        return it != sets.end() && it->second.seq >= set.seq;
    });
    if (stale)
        co_return pt_base::Status{};
    // A share set is a sign of life.
    core->shares.presence.with([&](auto& p) { p[key].seen = core->clock.now(); });
    // The owner is reachable again.
    conn::forget_dial_failure(*core, owner);
    // The set's LAN addresses as the owner's dialling hints, unless a
    // note of the owner, which it signed for that purpose, is held.
    const bool noted =
        core->shares.addr_book.with([&](addrs::AddrBook& b) { return b.has_note_for(owner); });
    // Hints that do not parse leave nothing to add, and the set is still applied without them.
    if (!noted && !set.addrs.empty()) {
        auto hints = conn::parse_hints(set.addrs);
        if (!hints.empty())
            conn::add_hints(*core, owner, std::move(hints), {});
    }
    // The room's size sets how many entries a sharer may list.
    const std::uint64_t members =
        core->membership()
            .with_room(
                room,
                [](const core::Membership::Room& r) -> std::uint64_t { return r.members().size(); })
            .value_or(8);
    // A room that cannot be looked up counts as 8 members, which gives 250,000 entries.
    const std::uint64_t quota = sharer_entry_quota(members);
    const std::uint64_t now_ms = core->now_ms();
    // A nick learnt here never replaces one known from elsewhere.
    const std::string nick = pt_proto::names::sanitize_nick(set.nick);
    // "anon" is treated as no name. Learning comes before the name is looked up below, so a nick
    // first seen in this set already appears in the records it creates.
    if (nick != "anon") {
        const bool learnt = conn::learn_nick_if_new(*core, owner, nick);
        if (learnt) {
            conn::warn_if_impersonating(*core, owner, nick);
            rooms::emit_rooms_of(*core, owner);
        }
    }
    // The sender's name, for the notices.
    const std::string from_nick = core->nick_of(owner);

    // The share records follow the set: new and changed entries are added, the
    // ones it no longer lists go, and entries past the quota are not searched.
    std::vector<store::ShareId> unsearchable, purge;
    // Filled while the records are locked and worked through after the lock is gone, so that index
    // changes, file removal and events do not run under it.
    std::vector<store::ShareRec> added;
    bool too_many = false;
    core->shares.records.with([&](std::vector<store::ShareRec>& list) {
        // The owner's present records are left out of the count because this set replaces them.
        // Otherwise a sharer in a full room could not even send a shorter list.
        const auto others = static_cast<std::size_t>(
            std::count_if(list.begin(), list.end(), [&](const store::ShareRec& r) {
                return r.room == room.bytes && r.from != owner.bytes;
            }));
        // Leaves before the list is touched. The set is not held either, so the same one can be
        // accepted later, when the room has space.
        if (others + set.shares.size() > kMaxRoomShares) {
            too_many = true;
            return;
        }
        std::vector<store::ShareId> ids;
        std::uint64_t running = 0;
        for (const auto& h : set.shares) {
            // The sum runs in list order. With a quota of 20,000, lists of 15,000, 4,000 and 3,000
            // entries reach 15,000, 19,000 and 22,000: the first two are searched, the third is
            // recorded but not searched.
            running += h.count;
            const bool searchable = running <= quota;
            const store::ShareId id = share::effective_id(room, owner, h.id);
            ids.push_back(id);
            auto it = std::find_if(list.begin(), list.end(),
                                   [&](const store::ShareRec& r) { return r.id == id; });
            // The same manifest root means the same list of files, so the record stays, along with
            // its first-seen time and stored data. Only the name, the nick and the searchable mark
            // follow the set.
            if (it != list.end() && it->manifest_root == h.manifest_root) {
                it->name = h.name;
                it->from_nick = from_nick;
                if (!searchable && it->searchable)
                    unsearchable.push_back(id);
                it->searchable = searchable;
                continue;
            }
            // Same id but another manifest root: the old record goes, its stored data is marked
            // for removal, and a fresh record with a new first-seen time takes over the id.
            if (it != list.end()) {
                purge.push_back(id);
                list.erase(it);
            }
            auto rec = rec_from_header(set, h, id, from_nick, searchable, now_ms);
            list.push_back(rec);
            added.push_back(std::move(rec));
        }
        // Every id in the set was collected above, including those just added, so what is left
        // over from this owner in this room has been withdrawn. Other rooms and other sharers are
        // not touched.
        for (auto it = list.begin(); it != list.end();) {
            if (it->room == room.bytes && it->from == owner.bytes &&
                std::find(ids.begin(), ids.end(), it->id) == ids.end()) {
                purge.push_back(it->id);
                it = list.erase(it);
            } else {
                ++it;
            }
        }
    });
    if (too_many)
        co_return pt_base::fail("this room already has too many shares");
    // The set held.
    core->shares.sets.with([&](auto& sets) {
        // Indexing creates the entry for a sharer seen for the first time. This comes after the
        // records, so a set refused for lack of space is not remembered as applied.
        auto& held = sets[key];
        if (held.seq < set.seq)
            held = HeldSet{set.seq, signed_set};
    });
    // The records and the held set now agree, so the next set of this sharer may proceed while the
    // slower work below goes on.
    guard.unlock();

    // Shares no longer listed leave the index; their stored files go.
    for (const auto& id : unsearchable)
        index::index_remove_share(*core, id);
    // A changed share keeps its id, so the purge is awaited before manifest sync is woken;
    // otherwise it could remove data just fetched for the new version.
    if (!purge.empty()) {
        // Carries its own copy of the ids, since it runs on another thread, where removing files
        // may block.
        auto drop = [core, purge] {
            for (const auto& id : purge)
                shares::purge_share(*core, id);
        };
        (void)co_await pt_rt::spawn_blocking(std::move(drop));
    }
    for (const auto& r : added)
        core->emit(api::Event::Share{shares::share_info(*core, r)});
    // Manifest sync fetches (and indexes) the new lists.
    core->shares.manifest_notify.notify_one();
    // Open searches are run again because shares may have come, gone or lost their place in the
    // index.
    index::schedule_rerun(*core);
    // Passed on to the other room-mates.
    // Named first: g++ 12 miscompiles temporaries around co_await.
    const auto ex = co_await boost::asio::this_coro::executor;
    // Neither the member it came from nor its owner needs it back. The passing on dies out by
    // itself: a node that already holds the set returns early in apply_set or at the age test,
    // before reaching this push.
    const std::vector<pt_proto::PeerKey> except{from, owner};
    push_set(ex, core, room, signed_set, except);
    co_return pt_base::Status{};
}

void save_sets(Core& core) {
    // Held from collecting the sets to writing the file, so that of two saves at once the one with
    // older content cannot finish last.
    std::lock_guard save_guard(core.save_lock);
    if (core.stopping.load())
        return;
    std::vector<Signed> own = core.shares.sets.with([&](auto& sets) {
        std::vector<Signed> out;
        // The sets of other members are left out; after a restart they have to arrive again from
        // the room.
        for (const auto& [key, held] : sets)
            if (key.second == core.public_key)
                out.push_back(held.set);
        return out;
    });
    pt_base::Bytes bytes = encode_sets(own);
    // Empty means that encoding failed; the file already on disk is then left as it is.
    if (bytes.empty())
        return;
    // A failed write is reported as a notice and goes no further: the set stays held in memory and
    // can still be pushed.
    if (auto r = core.store->save_raw(kSetsFile, bytes); !r)
        core.sys(std::nullopt, api::kNoticeProblem,
                 "could not save share sets: " + r.error().message());
}

pt_base::Bytes encode_sets(const std::vector<Signed>& sets) {
    auto body = pt_proto::msg::to_body(sets);
    return body ? std::move(*body) : pt_base::Bytes{};
}

// A missing file and a failed read both give an empty map, so the node starts without held sets
// and rebuild_my_set falls back on the clock for its next number.
RoomMemberMap<HeldSet> load_sets(store::Store& store, const pt_proto::PeerKey& own) {
    auto raw = store.load_raw(kSetsFile);
    if (!raw || !*raw)
        return {};
    return decode_sets(**raw, own);
}

RoomMemberMap<HeldSet> decode_sets(pt_base::ByteView bytes, const pt_proto::PeerKey& own) {
    RoomMemberMap<HeldSet> out;
    auto list = pt_proto::msg::from_front<std::vector<Signed>>(bytes);
    // A file that cannot be decoded as a list gives an empty map, whereas a single bad entry
    // further down is passed over and the rest kept.
    if (!list)
        return out;
    for (auto& s : *list) {
        auto opened = s.open<share::ShareSet>(pt_proto::sign::RecordKind::ShareSet);
        if (!opened)
            continue;
        const share::ShareSet& set = opened->record;
        // Signatures are checked again on loading, and a set must be both owned and signed by
        // `own`; one made under another key is dropped.
        if (set.owner != opened->signer || opened->signer != own || !set.validate())
            continue;
        // Should the file hold two sets for one room, the later one in the list stays.
        out[{set.room, set.owner}] = HeldSet{set.seq, std::move(s)};
    }
    return out;
}

}  // namespace pt_node::shares::sets
