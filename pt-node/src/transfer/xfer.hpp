// The node's transfer state (Core.xfer): files in motion, in and out. Built
// once with Core; nothing here is persisted, the table is empty at every
// start. The operations on it are free functions in transfer/table.hpp.
//
// Every map and set has its own lock, held for in-memory work only. No
// operation holds two of them at once, with two exceptions: the pump holds
// Core.queue while it registers a Ctl in `ctls`, and the progress task holds
// `infos` while it asks the connection table for a peer's path (hence the
// ranks: queue < ctls, infos < conns). pause_or_cancel sets a Ctl while
// holding `ctls`; a Ctl takes no ranked lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "api.hpp"
#include "core/limit.hpp"
#include "core/lock_rank.hpp"
#include "time.hpp"
#include "transfer/ctl.hpp"

namespace pt_node::transfer {

using core::LockRank;
template <typename T>
using Locked = core::Locked<T>;

struct Xfer {
    // Empty tables; both limiters unlimited (start-up gives them the saved
    // rates).
    explicit Xfer(pt_rt::Clock& clock) : up_limit(0, clock), down_limit(0, clock) {}
    Xfer(const Xfer&) = delete;
    Xfer& operator=(const Xfer&) = delete;

    // (The served-outboard cache and the sent-range map come first here;
    // they are added with the serving of files.)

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

    // (The upload scheduler and the per-key hashing locks follow here; they
    // are added with the serving of files.)

    limit::Limiter up_limit;    // every served stream writes through it
    limit::Limiter down_limit;  // downloads and file-list fetches read through it
};

}  // namespace pt_node::transfer
