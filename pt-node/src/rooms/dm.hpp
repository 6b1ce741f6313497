// Private messages: the acceptance state of incoming messages (Core.rooms.dm_inbox)
// and one peer's outgoing lane (Core.rooms.dm_lanes). Pure values; the operations
// that use them live in rooms/dm_ops.hpp.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>

#include "msg.hpp"
#include "time.hpp"

namespace pt_node::rooms::dm {

using PeerKey = pt_proto::PeerKey;

// A token bucket: `rate` tokens a second, never more than `burst`.
struct Bucket {
    double tokens = 0;
    double rate = 0;
    double burst = 0;
    pt_rt::Instant last{};  // the last refill

    // Adds what the time since `last` earned (never less than nothing) and
    // moves `last` to `now`.
    void refill(pt_rt::Instant now);
};

inline constexpr double kGlobalBurst = 40;
inline constexpr double kGlobalRate = 8;
inline constexpr double kSenderBurst = 10;
inline constexpr double kSenderRate = 1;
inline constexpr std::size_t kMaxInboxSenders = 4096;
inline constexpr auto kBucketIdle = std::chrono::seconds(600);

// What the inbox says of one message: the answer, and whether to show it.
struct Judgement {
    pt_proto::msg::DmStatus status;
    bool show = false;
};

// The receiving side's memory of who sent what, and how fast. Both tables
// are bounded: a full table refuses new senders as too fast rather than
// growing, and known senders are never refused for that reason.
struct DmInbox {
    explicit DmInbox(pt_rt::Instant now) : global{kGlobalBurst, kGlobalRate, kGlobalBurst, now} {}

    // The last number accepted from each sender.
    std::unordered_map<PeerKey, std::uint64_t> numbers;
    std::unordered_map<PeerKey, Bucket> buckets;
    Bucket global;

    // Judges one message from `sender`, given this node's key, whether the
    // sender shares a room with it and is blocked, and the monotonic time.
    // Updates the buckets and numbers; the first rule that applies answers.
    Judgement judge(const PeerKey& me, const PeerKey& sender, const pt_proto::msg::DmBody& body,
                    bool shares_room, bool blocked, pt_rt::Instant now);
};

inline constexpr std::size_t kMaxDmBytes = pt_proto::msg::kMaxDmTextBytes;
inline constexpr std::size_t kMaxDmClusters = kMaxDmBytes;  // a cluster holds at least one byte
inline constexpr std::size_t kMaxQueuedDms = 50;

// One message waiting in a lane. `text` is display-safe and at most 4096
// bytes.
struct PendingDm {
    std::string text;
    std::uint64_t local_id = 0;
    pt_proto::msg::ChatKind kind = pt_proto::msg::ChatKind::Message;
};

// One peer's outgoing messages. Invariant: a non-empty queue always has a
// task serving it (running), and there is never more than one such task.
struct DmLane {
    std::deque<PendingDm> queue;
    // The highest number this peer has accepted from this node.
    std::uint64_t last = 0;
    bool running = false;
};

}  // namespace pt_node::rooms::dm
