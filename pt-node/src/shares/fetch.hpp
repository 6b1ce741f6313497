// File lists of shares: getting a checked list (cache, store, or the sharer
// over a kind-67 stream received as a verified stream), browsing a share
// into rows for the interface, and answering kind-67 requests for the
// node's own shares through the file-serving path.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/core.hpp"
#include "shares/records.hpp"

namespace pt_node::shares {

// A sharer's answer is awaited at most this long from the start of a fetch.
inline constexpr auto kFetchDeadline = std::chrono::seconds(120);
// One reply read waits at most this long.
inline constexpr auto kReplyReadLimit = std::chrono::seconds(45);
// The whole list, once the sharer said Go, arrives within this.
inline constexpr auto kReceiveLimit = std::chrono::seconds(180);
// Requests per source at most (Busy and RetryAfter ask again).
inline constexpr int kFetchAttempts = 9;
// Sources tried per fetch at most.
inline constexpr std::size_t kMaxSources = 4;

// Why a file list could not be had. `invalid` marks a list that failed its
// checks (hash, decoding, counts): manifest sync stops asking for its root.
struct ManifestError {
    std::string message;
    bool invalid = false;
};
using ManifestResult = std::expected<ManifestPtr, ManifestError>;

// The record's checked file list: the cache, else the stored copy, else the
// sharer over the network (then checked, stored and cached). Never an
// unchecked list. A list that fails its checks is refused with refused_text
// (invalid set): its root goes into Core.shares.bad_manifests, and every
// room-mate's share announced with it is emitted again as unreadable. A
// root refused before is refused at once, without asking the sharer.
boost::asio::awaitable<ManifestResult> get_manifest(std::shared_ptr<Core> core,
                                                    store::ShareRec rec);

// The list's bytes from one source: up to 9 requests on fresh streams while
// the sharer is busy, within 120 s for an answer and 180 s for the data,
// ending early with "shutting down". Verified against the record's root.
boost::asio::awaitable<std::expected<pt_base::Bytes, ManifestError>> fetch_from(
    std::shared_ptr<Core> core, store::ShareRec rec, pt_proto::PeerKey source);

// The entries of one share that the download queue holds (queued, running
// or done), asked of the floor that keeps the queue by the function the
// caller passes in. An empty function: none.
using QueuedInShare = std::function<std::set<std::uint32_t>()>;

// Command::BrowseShare: emits ManifestRows for the share, a row marked
// `have` when `queued` (asked once the file list is in hand) holds it; or
// fails with "unknown share" or get_manifest's text.
boost::asio::awaitable<pt_base::Status> browse_share(std::shared_ptr<Core> core, ShareId id,
                                                     QueuedInShare queued);

}  // namespace pt_node::shares
