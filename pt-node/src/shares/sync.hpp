// Repairing what share-set pushes missed: set digests (frame kind 68), by
// which a peer learns which sets the node holds and gets back the ones it
// lacks, and the manifest sync task, which fetches room-mates' file lists
// in the background so that search covers the room without browsing.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/core.hpp"
#include "msg.hpp"

namespace pt_node::shares::sets {

using core::Core;

// Entries in one digest at most.
inline constexpr std::size_t kMaxDigestEntries = 4096;
// Sets sent back in answer to one digest at most.
inline constexpr std::size_t kMaxDigestAnswer = 300;
// File-list bytes of room-mates' shares the sync brings into the index.
inline constexpr std::uint64_t kSyncBudget = 1ull << 30;
inline constexpr std::size_t kSyncPerPass = 8;
inline constexpr std::size_t kSyncParallel = 2;
inline constexpr auto kSyncPeriod = std::chrono::seconds(30);
inline constexpr std::size_t kMaxBadManifests = 1024;

// The digest for the peer at the other end: every held set of a room the
// peer is in whose sharer counts as online, at most 4096.
pt_proto::msg::SetDigest digest_for(Core& core, const pt_proto::PeerKey& peer);
// Sends the node's digest on `conn` as a background task; a failure is
// only logged.
void send_digest_on(std::shared_ptr<Core> core, pt_net::Connection conn,
                    const pt_proto::PeerKey& peer);
// send_digest_on over the live connection to the peer; nothing without one.
void send_digest(std::shared_ptr<Core> core, const pt_proto::PeerKey& peer);

// The sets to send back for a digest from `from`: held sets of a room `from`
// is in, of an online sharer, that the digest lacks or holds older; at most
// 300.
std::vector<pt_proto::sign::Signed> answer_digest(Core& core, const pt_proto::PeerKey& from,
                                                  const pt_proto::msg::SetDigest& digest);
// The handler of a checked digest: sends answer_digest's sets to `from`
// (dialling when needed) as background tasks; errors are dropped.
void on_digest(std::shared_ptr<Core> core, const pt_proto::PeerKey& from,
               const pt_proto::msg::SetDigest& digest);

// Wakes the manifest sync task.
void kick_manifest_sync(Core& core);
// Back-off after `failures` failed fetches of one share: 4, 8, 16, 32, then
// 60 s.
std::chrono::seconds sync_backoff(std::uint32_t failures);

// The shares one sync pass fetches, in list order, and whether more were
// eligible than one pass takes.
struct SyncPick {
    std::vector<store::ShareRec> chosen;
    bool left_over = false;
};
SyncPick choose_for_sync(Core& core);
// One pass: fetches the chosen lists (2 at a time, each after a random
// delay), indexes those still shared, backs off failures and drops lists
// that fail their checks for good. Returns whether work was left over.
boost::asio::awaitable<bool> run_manifest_sync(std::shared_ptr<Core> core);
// The task: a pass at once, every 30 s and on every wake-up; ends with the
// shutdown.
boost::asio::awaitable<void> manifest_sync_task(std::shared_ptr<Core> core);

}  // namespace pt_node::shares::sets
