// What a start of the node takes and gives back (node/node.hpp starts
// it): the configuration, the test seams and the interface's channel ends.
// Kept apart from start-up itself so that programs see these types without
// the node's insides.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "addr.hpp"
#include "api/api_channels.hpp"

namespace pt_rt {
class Clock;
}
namespace pt_log {
class Clock;
}

namespace pt_node {

namespace core {
class Core;
class Env;
}  // namespace core

struct NodeConfig {
    std::filesystem::path data_dir;
    // The nick a new node starts with; used only when no state.json exists.
    std::optional<std::string> nick{};
    // LAN-only mode: no relays, no address discovery.
    bool offline = false;
    // Off for the one-shot flows: rooms created or joined in this run (and
    // their offers) are never written to state.json, so that however the
    // run ends none outlives it.
    bool keep_rooms = true;
    // The rooms (and their offers) that state.json holds are dropped at
    // start: for a folder that only one-shot flows use.
    bool forget_rooms = false;
};

// The interface's ends of the two channels.
struct NodeChannels {
    api::CommandTx commands;
    api::EventRx events;
};

// What a start reads from outside the node, for tests; each unset member
// means the real thing.
struct StartSeams {
    pt_rt::Clock* clock = nullptr;                // steady time and every timer
    std::shared_ptr<const pt_log::Clock> wall{};  // wall time
    std::shared_ptr<const core::Env> env{};       // environment variables
    std::optional<pt_net::SocketAddr> bind{};     // the endpoint's bind address
};

// A started node with its shared state, for tests that look inside.
struct StartedNode {
    NodeChannels channels;
    std::shared_ptr<core::Core> core;
};

}  // namespace pt_node
