/*
 * Answers questions about share records by copying data out under a short lock, so callers work on
 * snapshots and never hold a reference into the shared list. A file list travels from disk through
 * check_manifest into a small cache, and later calls get it from there by share id. Removal starts
 * with the record, taken out under the records lock; deleting files, saving and telling others
 * come after it, outside that lock. The on_ functions at the end turn connection, membership and
 * room events into digests, address notes and clean-ups.
 */
#include "shares/records.hpp"

#include <algorithm>
#include <set>

#include <boost/asio/this_coro.hpp>

#include "blake3.hpp"
#include "blocking.hpp"
#include "names.hpp"
#include "shares/addrs.hpp"
#include "shares/indexing.hpp"
#include "shares/presence.hpp"
#include "shares/sets.hpp"
#include "shares/shares_state.hpp"
#include "shares/sync.hpp"

namespace pt_node::shares {

namespace {

// Removes one entry of a full cache (whichever the map yields first: the
// caches keep no recency order).
template <typename Map>
void make_room(Map& map, const ShareId& id) {
    // Replacing an id already in the map does not grow it, so nothing is evicted then. With 8
    // entries and a ninth id, one entry goes and the caller's insert brings the map back to 8.
    // Call this under the same lock as that insert, or the limit can be overrun.
    if (!map.contains(id) && map.size() >= kCacheEntries && !map.empty())
        map.erase(map.begin());
}

}  // namespace

std::optional<store::ShareRec> find_share(Core& core, const ShareId& id) {
    auto list = core.shares.records.lock();
    for (const auto& r : *list)
        if (r.id == id)
            return r;
    return std::nullopt;
}

std::optional<store::ShareRec> find_record(
    Core& core, const std::function<bool(const store::ShareRec&)>& which) {
    auto list = core.shares.records.lock();
    for (const auto& r : *list)
        if (which(r))
            return r;
    return std::nullopt;
}

// The lambda returns by value, so the whole list is copied while the lock is held; later changes
// to the records do not show in the result.
std::vector<store::ShareRec> all_records(Core& core) {
    return core.shares.records.with([](auto& l) { return l; });
}

// The set folds duplicates: three own shares in one room give one entry.
std::set<std::array<std::uint8_t, 16>> rooms_with_own_shares(Core& core) {
    std::set<std::array<std::uint8_t, 16>> rooms;
    core.shares.records.with([&](auto& list) {
        for (const auto& r : list)
            if (r.mine)
                rooms.insert(r.room);
    });
    return rooms;
}

std::size_t record_count(Core& core) {
    return core.shares.records.with([](auto& v) { return v.size(); });
}

// Both numbers are read under one lock, so they describe the same moment of the index.
std::pair<std::size_t, std::size_t> index_size(Core& core) {
    return core.shares.index.with([](auto& ix) {
        return std::pair<std::size_t, std::size_t>{ix.shares.size(), ix.total};
    });
}

api::ShareInfo share_info(Core& core, const store::ShareRec& rec) {
    api::ShareInfo info;
    info.id = rec.id;
    info.room = api::RoomId{rec.room};
    // A record read from disk may hold any 32 bytes; the interface only
    // ever sees a usable key.
    auto key = store::peer_from_bytes(rec.from);
    info.from = key ? *key : core.public_key;
    info.from_nick =
        pt_proto::names::display_safe(rec.from_nick, pt_proto::names::kShownNickClusters);
    info.name = pt_proto::names::display_safe(rec.name, pt_proto::names::kShownShareNameClusters);
    info.total_size = rec.total_size;
    info.count = rec.count;
    // Taken from the record, not derived from the key above: a room-mate's record whose key fell
    // back to the node's own still shows as not mine.
    info.mine = rec.mine;
    if (!rec.mine) {
        // Refusals are keyed by manifest root, not share id: records announcing the same root
        // share one refusal, and a record with a different root is not marked by it. The refusal
        // is copied out so that the sentence is built after the lock is released.
        auto refused =
            core.shares.bad_manifests.with([&](auto& bad) -> std::optional<InvalidManifest> {
                auto it = bad.find(rec.manifest_root);
                return it == bad.end() ? std::nullopt : std::optional(it->second);
            });
        if (refused)
            info.unreadable = refused_text(rec, *refused);
    }
    return info;
}

void save_shares(Core& core) {
    // Held from the copy to the end of the write. Otherwise a slower save could put an older copy
    // of the list over a newer one. The stop flag is read after the lock is taken, so a save that
    // waited here still notices a shutdown begun meanwhile.
    std::lock_guard save_guard(core.save_lock);
    if (core.stopping.load())
        return;
    const std::vector<store::ShareRec> copy = core.shares.records.with([](auto& l) { return l; });
    if (auto r = core.store->save_shares(copy); !r)
        core.sys(std::nullopt, api::kNoticeProblem,
                 "could not save the share list: " + r.error().message());
}

void purge_share(Core& core, const ShareId& id) {
    index::index_remove_share(core, id);
    core.shares.manifests.with([&](auto& m) { m.erase(id); });
    core.store->delete_share_files(id);
    core::announce(core, core::ShareGone{id});
    core.emit(api::Event::ShareGone{id});
}

boost::asio::awaitable<void> unshare(std::shared_ptr<Core> core, ShareId id) {
    // Doubles as the found flag: it stays empty when no own record has the id, and the coroutine
    // then ends without a notice.
    std::optional<std::array<std::uint8_t, 16>> room;
    core->shares.records.with([&](auto& list) {
        for (const auto& r : list)
            if (r.id == id && r.mine) {
                room = r.room;
                break;
            }
        // Erases every own record with the id, while a room-mate's record under the same id stays.
        // Search and removal share one lock hold, so of two concurrent calls for one share only
        // the first goes on to purge.
        std::erase_if(list, [&](const store::ShareRec& r) { return r.id == id && r.mine; });
    });
    if (!room)
        co_return;
    const api::RoomId room_id{*room};
    // Runs on a blocking thread because it touches the disk. The record is already gone, so
    // save_shares writes a list without it. The captured shared pointer keeps the core alive until
    // the job ends.
    auto work = [core, id, room_id]() -> pt_base::Result<pt_proto::sign::Signed> {
        purge_share(*core, id);
        save_shares(*core);
        return sets::rebuild_my_set(*core, room_id);
    };
    // The result is nested: the outer layer fails when the job itself failed, the inner one when
    // the rebuild did. Moving an inner error outwards lets the single check below cover both, and
    // makes the double dereference at the end valid.
    auto done = co_await pt_rt::spawn_blocking(std::move(work));
    if (done && !*done)
        done = std::unexpected(done->error());
    if (!done) {
        core->sys(room_id, api::kNoticeProblem,
                  "could not update your share list: " + done.error().message());
        co_return;
    }
    const auto ex = co_await boost::asio::this_coro::executor;
    sets::push_set(ex, core, room_id, **done, {});
}

// The number is spelled out byte by byte so the key does not depend on the machine's byte order: n
// = 258 is hashed as 00 00 01 02.
std::array<std::uint8_t, 16> served_key(const ShareId& share, std::uint32_t n) {
    const std::uint8_t be[4] = {static_cast<std::uint8_t>(n >> 24),
                                static_cast<std::uint8_t>(n >> 16),
                                static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    pt_hash::Hasher h;
    h.update(share).update(be);
    const pt_hash::Hash full = h.finalize();
    std::array<std::uint8_t, 16> key;
    std::copy_n(full.begin(), key.size(), key.begin());
    return key;
}

// The lock is released during the disk read, so two callers may both miss and both read; the later
// one replaces the cached entry, and each still holds a usable pointer. Shared ownership keeps
// stamps alive for their holders after eviction.
StampsPtr local_meta(Core& core, const ShareId& id) {
    if (auto hit = core.shares.local_meta.with([&](auto& m) -> StampsPtr {
            auto it = m.find(id);
            return it == m.end() ? nullptr : it->second;
        }))
        return hit;
    auto read = core.store->read_local_meta(id);
    if (!read)
        return nullptr;
    auto value = std::make_shared<const std::vector<store::FileStamp>>(std::move(*read));
    core.shares.local_meta.with([&](auto& m) {
        make_room(m, id);
        m[id] = value;
    });
    return value;
}

// The hash is compared first, so only bytes matching the announced root are ever decoded. A
// decoding failure after that means the announced list itself is unreadable here, hence no
// mismatch. The totals are still compared, since a matching hash says nothing about them: a record
// with count 3 whose list has 2 entries is refused as a mismatch.
std::expected<Manifest, InvalidManifest> check_manifest(const store::ShareRec& rec,
                                                        pt_base::ByteView bytes) {
    if (pt_hash::hash(bytes) != rec.manifest_root)
        return std::unexpected(InvalidManifest{kMismatchReason, true});
    auto m = Manifest::decode(bytes);
    if (!m)
        return std::unexpected(InvalidManifest{plain_reason(m.error()), false});
    if (m->entries.size() != rec.count || m->total_size() != rec.total_size)
        return std::unexpected(InvalidManifest{kMismatchReason, true});
    return std::move(*m);
}

std::string plain_reason(const pt_proto::ProtoError& e) {
    using Kind = pt_proto::ProtoError::Kind;
    // The phrases are the fixed texts of Manifest::decode and validate.
    struct Plain {
        Kind kind;
        std::string_view phrase;
        const char* text;
    };
    // Kind and phrase must both match, as TooLarge alone stands for three different reasons. The
    // phrases have to stay equal to the decoder's texts: one that differs falls through to the
    // error's own wording.
    static constexpr Plain kPlain[] = {
        {Kind::Decode, "", "it is damaged or in an unknown format"},
        {Kind::TooLarge, "manifest", "it is larger than 16 MiB"},
        {Kind::TooLarge, "share entries", "it lists more than 100,000 files"},
        {Kind::Invalid, "bad path depth", "a path is empty or too deep"},
        {Kind::TooLarge, "file size", "a file is too large"},
        {Kind::Invalid, "bad path component", "a name is not allowed"},
        {Kind::Invalid, "entries must be strictly sorted and unique",
         "its entries are out of order or repeated"},
        {Kind::Invalid, "a path is both a file and a folder", "a path is both a file and a folder"},
    };
    for (const Plain& p : kPlain)
        if (p.kind == e.kind() && p.phrase == e.phrase())
            return p.text;
    return e.to_string();
}

std::string refused_text(const store::ShareRec& rec, const InvalidManifest& why) {
    std::string out =
        pt_proto::names::display_safe(rec.from_nick, pt_proto::names::kShownNickClusters) +
        "'s share \"" +
        pt_proto::names::display_safe(rec.name, pt_proto::names::kQuotedShareNameClusters) +
        "\" has a file list ";
    // The message is left out for a mismatch, as this ending already says what it would.
    if (why.mismatch)
        return out + "that does not match what was announced";
    return out + "this version cannot read: " + why.message;
}

// Nothing is checked here: pass only a list that went through check_manifest for this share,
// because load_manifest_cached returns hits without checking them again.
void cache_manifest(Core& core, const ShareId& id, ManifestPtr manifest) {
    core.shares.manifests.with([&](auto& m) {
        make_room(m, id);
        m[id] = std::move(manifest);
    });
}

ManifestPtr load_manifest_cached(Core& core, const store::ShareRec& rec) {
    if (auto hit = core.shares.manifests.with([&](auto& m) -> ManifestPtr {
            auto it = m.find(rec.id);
            return it == m.end() ? nullptr : it->second;
        }))
        return hit;
    auto bytes = core.store->read_manifest(rec.id);
    if (!bytes)
        return nullptr;
    // Stored bytes are checked on each read from disk, since the file may be damaged or belong to
    // another root than the record now names.
    auto checked = check_manifest(rec, *bytes);
    if (!checked)
        return nullptr;  // the file stays; a fetch may replace it
    auto value = std::make_shared<const Manifest>(std::move(*checked));
    cache_manifest(core, rec.id, value);
    return value;
}

// A record carrying the node's own key yields nobody, which keeps the node from asking itself.
std::vector<pt_proto::PeerKey> manifest_sources(const Core& core, const store::ShareRec& rec) {
    auto key = store::peer_from_bytes(rec.from);
    if (!key || *key == core.public_key)
        return {};
    return {*key};
}

void gc_manifest_cache(Core& core) {
    std::set<ShareId> keep;
    core.shares.records.with([&](auto& list) {
        for (const auto& r : list)
            keep.insert(r.id);
    });
    // The job captures the folder and the ids by value and not the core, so it needs neither the
    // records lock nor a living core when it runs.
    pt_rt::default_blocking_pool().submit(
        [folder = core.store->shares_dir(), keep = std::move(keep)] {
            store::gc_manifests_in(folder, kManifestCacheBudget, keep);
        });
}

void on_peer_connected(Core& core, const core::PeerConnected& e) {
    sets::send_digest_on(core.shared_from_this(), e.conn, e.peer);
    sets::kick_manifest_sync(core);
}

void on_peer_greeted(Core& core, const core::PeerGreeted& e) {
    addrs::send_addrs_on(core.shared_from_this(), e.conn, e.peer);
}

void on_room_joined(Core& core, const core::RoomJoined& e) {
    sets::send_digest(core.shared_from_this(), e.owner);
}

// A repeated answer skips the address notes but still sends the digest. Without a live connection
// only the direct notes are skipped; the others still hear of the member's held note.
void on_member_admitted(Core& core, const core::MemberAdmitted& e) {
    auto c = core.shared_from_this();
    if (!e.again) {
        if (e.conn)
            addrs::send_addrs_on(c, *e.conn, e.member);
        addrs::announce_held_note(c, e.room, e.member);
    }
    sets::send_digest(c, e.member);
}

void on_members_changed(Core& core, const core::MembersChanged&) {
    addrs::reapply_parked_notes(core.shared_from_this());
}

void on_members_lost(Core& core, const core::MembersLost& e) {
    sets::prune_non_members(core.shared_from_this(), e.room);
}

// The ids are gathered in the same lock hold that erases the records, because afterwards nothing
// in the list names the files to delete.
void on_room_gone(Core& c, core::RoomGone& gone) {
    const core::RoomId& room = gone.room;
    c.shares.records.with([&](std::vector<store::ShareRec>& list) {
        for (const auto& r : list)
            if (r.room == room.bytes)
                gone.shares.push_back(r.id);
        std::erase_if(list, [&](const store::ShareRec& r) { return r.room == room.bytes; });
    });
    for (const auto& id : gone.shares) {
        c.store->delete_share_files(id);
        c.shares.local_meta.with([&](auto& m) { m.erase(id); });
    }
    // A room without share records leaves the saved share list untouched.
    if (!gone.shares.empty())
        save_shares(c);
    addrs::drop_notes_of_strangers(c);
    c.shares.index.with([&](index::Index& idx) { idx.remove_room(room); });
    // The key's first half is the room. The temporary lock guard lives until the end of the whole
    // statement, so it covers the erase and is released before the next line.
    std::erase_if(*c.shares.presence.lock(), [&](const auto& e) { return e.first.first == room; });
    std::erase_if(*c.shares.sets.lock(), [&](const auto& e) { return e.first.first == room; });
    sets::save_sets(c);
    // Comes last, so the searches run against an index that has already lost the room.
    index::schedule_rerun(c);
}

}  // namespace pt_node::shares
