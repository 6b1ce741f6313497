// What the shares floor writes: the share records, the members' share sets,
// presence, address notes, the search index, open searches and the file-list
// caches. Held by Core as `shares`. Only the floor's own files include this
// header (the builder of the floors' state aside; checked by
// Layers.NodeFloors): the floors above reach the state through the floor's
// functions (records.hpp, ...).
//
// Locks: each has its own ranked lock (core/lock_rank.hpp), held for
// in-memory work only; `index` is taken before `records`, every other lock
// here is a leaf.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/lock_rank.hpp"
#include "core/node_types.hpp"
#include "mutex.hpp"
#include "notify.hpp"
#include "semaphore.hpp"
#include "share.hpp"
#include "shares/addrs.hpp"
#include "shares/index.hpp"
#include "shares/records.hpp"
#include "store/store.hpp"

namespace pt_node::shares {

struct State {
    State(std::vector<store::ShareRec> own, core::RoomMemberMap<core::HeldSet> held)
        : records(core::LockRank::leaf, "shares", std::move(own)),
          sets(core::LockRank::leaf, "sets", std::move(held)) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    using LockRank = core::LockRank;
    template <typename V>
    using ShareMap = core::ShareMap<V>;

    core::Locked<core::RoomMemberMap<core::Presence>> presence{LockRank::leaf, "presence"};
    // Presence sequence numbers, raised atomically.
    std::atomic<std::uint64_t> alive_seq{0};
    pt_rt::Semaphore reconnect_sem{4};
    core::Locked<addrs::AddrBook> addr_book{LockRank::leaf, "addr_book"};
    // The share records of shares.v2.json, own and others'.
    core::Locked<std::vector<store::ShareRec>> records;
    core::Locked<core::RoomMemberMap<core::HeldSet>> sets;
    // Share sets of one (room, member) are applied one at a time.
    pt_rt::KeyedLocks<core::RoomMember, core::RoomMemberHash> set_locks;
    core::Locked<index::Index> index{LockRank::index, "index"};
    core::Locked<std::unordered_map<core::RoomId, core::OpenSearch>> searches{LockRank::leaf,
                                                                              "searches"};
    core::Locked<std::unordered_set<core::ShareId, core::BytesHash>> manifest_inflight{
        LockRank::leaf, "manifest_inflight"};
    core::Locked<ShareMap<core::Strikes>> manifest_failures{LockRank::leaf, "manifest_failures"};
    // Roots of refused file lists, with why: never fetched again, and their
    // shares shown as unreadable.
    core::Locked<std::unordered_map<core::Hash32, InvalidManifest, core::BytesHash>> bad_manifests{
        LockRank::leaf, "bad_manifests"};
    core::Locked<ShareMap<std::shared_ptr<const pt_proto::share::Manifest>>> manifests{
        LockRank::leaf, "manifests"};
    core::Locked<ShareMap<std::shared_ptr<const std::vector<store::FileStamp>>>> local_meta{
        LockRank::leaf, "local_meta"};
    pt_rt::Notify search_notify;
    pt_rt::Notify manifest_notify;
};

}  // namespace pt_node::shares
