// The private-message part of the demo world: who is blocked, and the
// delivery confirmations and replies the timeline hands out later.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/api.hpp"

namespace plumtrove::demo {

namespace api = pt_node::api;

struct PendingDelivery {
    std::uint64_t due = 0;  // tick
    api::PeerKey peer;
    std::uint64_t number = 0;
};

struct ScheduledReply {
    std::uint64_t due = 0;  // tick
    api::PeerKey peer;
    std::string text;
    bool action = false;
};

struct DmDemoState {
    std::vector<api::PeerKey> blocked;  // in the order they were blocked
    std::vector<PendingDelivery> deliveries;
    std::vector<ScheduledReply> replies;
    // Numbers the private-message lines, incoming and own alike; increased
    // before each use.
    std::uint64_t counter = 0;
};

}  // namespace plumtrove::demo
