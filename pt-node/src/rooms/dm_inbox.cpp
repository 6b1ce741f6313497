// Judging incoming private messages: validity, the shared-room rule, two
// token buckets and the per-sender numbering. A pure function of `now`.
#include <algorithm>
#include <chrono>

#include "rooms/dm.hpp"

namespace pt_node::rooms::dm {

namespace {

using pt_proto::msg::DmRefusal;
using pt_proto::msg::DmStatus;

Judgement refused(DmRefusal r) {
    return Judgement{DmStatus{r}, false};
}

}  // namespace

void Bucket::refill(pt_rt::Instant now) {
    if (now > last) {
        const double secs = std::chrono::duration<double>(now - last).count();
        tokens = std::min(burst, tokens + secs * rate);
    }
    last = now;
}

Judgement DmInbox::judge(const PeerKey& me, const PeerKey& sender,
                         const pt_proto::msg::DmBody& body, bool shares_room, bool blocked,
                         pt_rt::Instant now) {
    if (!body.validate() || body.to != me)
        return refused(DmRefusal::Invalid);
    if (!shares_room)
        return refused(DmRefusal::NoSharedRoom);
    global.refill(now);

    // A full table makes room only from buckets long idle: a sender that
    // was refused cannot push out one that is talking.
    if (buckets.size() >= kMaxInboxSenders && !buckets.contains(sender)) {
        std::erase_if(buckets, [&](const auto& e) { return now - e.second.last >= kBucketIdle; });
        if (buckets.size() >= kMaxInboxSenders)
            return refused(DmRefusal::TooFast);
    }
    Bucket& mine = buckets.try_emplace(sender, Bucket{kSenderBurst, kSenderRate, kSenderBurst, now})
                       .first->second;
    mine.refill(now);
    if (mine.tokens < 1 || global.tokens < 1)
        return refused(DmRefusal::TooFast);
    mine.tokens -= 1;
    global.tokens -= 1;

    // The tokens stay spent on a wrong number: replays cost the sender too.
    auto known = numbers.find(sender);
    const std::uint64_t last = known == numbers.end() ? 0 : known->second;
    if (body.id <= last)
        return Judgement{DmStatus{DmStatus::WrongNumber{last}}, false};
    if (known == numbers.end() && numbers.size() >= kMaxInboxSenders) {
        std::erase_if(numbers, [&](const auto& e) { return !buckets.contains(e.first); });
        if (numbers.size() >= kMaxInboxSenders)
            return refused(DmRefusal::TooFast);
    }
    numbers[sender] = body.id;
    return Judgement{DmStatus{DmStatus::Accepted{}}, !blocked};
}

}  // namespace pt_node::rooms::dm
