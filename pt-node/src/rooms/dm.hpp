// Private messages: the acceptance state of incoming messages (Core.dm_inbox)
// and one peer's outgoing lane (Core.dm_lanes), declared here in their
// smallest form. The private-message work completes them (per-sender
// numbers and token buckets, the queued messages) and adds the operations.
#pragma once

#include "time.hpp"

namespace pt_node::dm {

struct DmInbox {
    // An empty inbox; `now` starts its token buckets.
    explicit DmInbox(pt_rt::Instant now) : created(now) {}
    pt_rt::Instant created;
};

struct DmLane {};

}  // namespace pt_node::dm
