// Admission of one fetch stream through the upload scheduler: the scheduler's
// answer turned into Queued and RetryAfter replies, and the wait for a slot.
#pragma once

#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "api/api.hpp"
#include "error.hpp"
#include "transfer/reply.hpp"
#include "transfer/upload/sched.hpp"

namespace pt_node::core {
class Core;
}

namespace pt_node::transfer::upload {

// How often a waiting requester hears its place at the least, and at the
// most when it changes.
inline constexpr pt_rt::Duration kQueuedEvery = std::chrono::seconds(15);
inline constexpr pt_rt::Duration kQueuedGap = std::chrono::seconds(2);

// Admits a fetch of `size` bytes (the admission size the serving code
// chose) by `peer`:
// - a Permit: the transfer may start (no reply was written);
// - nothing: RetryAfter was sent, or the requester stopped the stream (or
//   its connection ended) while waiting; the stream needs no further reply;
// - an error: a reply could not be written; the place in line is given up.
// While waiting it replies Queued at once, again after every change of its
// place or of the line's length (at most one per 2 s), and at least every
// 15 s.
boost::asio::awaitable<pt_base::Result<std::optional<Permit>>> admit(
    core::Core& core, const PeerKey& peer, std::uint64_t size, const transfer::SendHalf& send);

}  // namespace pt_node::transfer::upload
