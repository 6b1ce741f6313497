// The node's transfer state (Core.xfer). For now it holds the two bandwidth
// limiters; the transfer work completes it with the transfer table, the set
// of silent transfer ids, the served-outboard cache and the upload
// scheduler, and adds its operations as free functions in this module.
#pragma once

#include "core/limit.hpp"
#include "time.hpp"

namespace pt_node::transfer {

struct Xfer {
    // Both unlimited; start-up gives them the saved rates.
    explicit Xfer(pt_rt::Clock& clock) : up_limit(0, clock), down_limit(0, clock) {}

    limit::Limiter up_limit;    // every served stream writes through it
    limit::Limiter down_limit;  // downloads and file-list fetches read through it
};

}  // namespace pt_node::transfer
