// The node's transfer state (Core.transfer.xfer): files in motion, in and out. Built
// once with Core; nothing here is persisted, the table is empty at every
// start. The operations on it are free functions in transfer/table.hpp.
//
// Every map and set has its own lock, held for in-memory work only. No
// operation holds two of them at once, with two exceptions: the pump holds
// Core.transfer.queue while it registers a Ctl in `ctls`, and the progress task holds
// `infos` while it asks the connection table for a peer's path (hence the
// ranks: queue < ctls, infos < conns). pause_or_cancel sets a Ctl while
// holding `ctls`; a Ctl takes no ranked lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "api/api.hpp"
#include "conn/limit.hpp"
#include "core/env.hpp"
#include "core/lock_rank.hpp"
#include "mutex.hpp"
#include "ranges.hpp"
#include "time.hpp"
#include "transfer/ctl.hpp"
#include "transfer/served.hpp"
#include "transfer/upload/sched.hpp"

namespace pt_node::transfer {

using core::LockRank;
template <typename T>
using Locked = core::Locked<T>;

inline constexpr std::size_t kMaxSentEntries = 256;
inline constexpr std::size_t kMaxSentRanges = 256;
// Uploads open at once (one per file and peer); past it the one idle
// longest is closed.
inline constexpr std::size_t kMaxUploadRuns = 256;

// One file sent to one peer, as its row and the history show it: the
// requester fetches a file in several streams (one per segment, each admitted
// anew), and they all make one upload, from the first stream to the one whose
// ranges reach the end of the file or complete it. A stream that fails ends
// it; so does a pause of kUploadIdle without any stream or request of it.
struct UploadRun {
    std::uint64_t id = 0;     // the row's and the history lines' transfer id
    std::uint64_t bytes = 0;  // stream bytes of its streams that ended
    pt_rt::Instant started{};
    pt_rt::Instant idle_since{};  // when its last stream or request ended
    std::uint32_t streams = 0;    // its streams sending now
    std::uint32_t waiting = 0;    // its requests waiting for a slot or the outboard
    // What its history lines say.
    std::string name;
    std::uint64_t size = 0;
    api::RoomId room;
    std::array<std::uint8_t, 32> root{};
};

// Hash of keys whose bytes are random already.
struct BytesKeyHash {
    std::size_t operator()(const ServedKey& k) const noexcept {
        std::size_t h;
        std::memcpy(&h, k.data(), sizeof h);
        return h;
    }
};

struct Xfer {
    // Empty tables; the upload scheduler with upload_config(env) (the slice
    // from PT_UPLOAD_QUANTUM_MS).
    Xfer(pt_rt::Clock& clock, const core::Env& env)
        : upload(upload::UploadSched::make(upload::upload_config(env), clock)) {}
    Xfer(const Xfer&) = delete;
    Xfer& operator=(const Xfer&) = delete;

    // Outboards of the files this node serves.
    Locked<ServedCache> served{LockRank::leaf, "xfer.served"};
    // Chunks each peer was sent of each served file by streams that ended
    // normally; only sets the starting figure of an upload's row. At most
    // kMaxSentEntries entries of at most kMaxSentRanges ranges; an entry
    // goes once it covers the whole file.
    using SentKey = std::pair<ServedKey, api::PeerKey>;
    Locked<std::map<SentKey, pt_hash::ChunkRanges>> sent{LockRank::leaf, "xfer.sent"};
    // The uploads under way, by file and peer (tracked streams only).
    Locked<std::map<SentKey, UploadRun>> runs{LockRank::leaf, "xfer.runs"};

    // The control of every running transfer, by transfer id. Registered by
    // whoever starts the transfer before its task runs, removed by that
    // task when the transfer ends.
    Locked<std::unordered_map<std::uint64_t, std::shared_ptr<Ctl>>> ctls{LockRank::leaf,
                                                                         "xfer.ctls"};
    // The transfer table, by id (ascending, so the oldest rows come first).
    Locked<std::map<std::uint64_t, api::TransferInfo>> infos{LockRank::xfer_infos, "xfer.infos"};
    // Ids of the transfers the download queue runs: their rows are silent
    // (the interface sees queue entries instead).
    Locked<std::unordered_set<std::uint64_t>> active{LockRank::leaf, "xfer.active"};

    // The upload-slot scheduler, shared with every permit and ticket.
    const std::shared_ptr<upload::UploadSched> upload;
    // One outboard computation at a time per served key; an entry lives
    // while some request for the key computes or waits.
    pt_rt::KeyedLocks<ServedKey, BytesKeyHash> hash_locks;

    // Tests only: the byte of every served data stream (counted from Go) at
    // this offset goes out with its lowest bit flipped, as a faulty sharer's
    // would. Never set outside tests.
    static constexpr std::uint64_t kNoFlip = UINT64_MAX;
    std::atomic<std::uint64_t> test_flip_at{kNoFlip};
};

}  // namespace pt_node::transfer
