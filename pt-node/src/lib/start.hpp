// The node's start-up (start.cpp), and its steps that are also run on
// their own: by the start-up tests and by the fuzz target of state.json.
#pragma once

#include <filesystem>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/core.hpp"
#include "error.hpp"
#include "lib/node_config.hpp"

namespace pt_node::lib {

// Starts a node (node/node.hpp's start functions call it): each floor's
// state, the background tasks and the command loop, or nothing and an error.
boost::asio::awaitable<pt_base::Result<StartedNode>> start_node(
    NodeConfig config, std::optional<std::filesystem::path> download_override, bool relay_switch,
    StartSeams start_seams);

// Rebuilds each saved room's state (state.persist.rooms) from its signed
// log into state.rooms, in the saved order. Records that do not decode or do
// not apply are left out. Error: "bad peer key: {}" for a room whose owner
// is not a key (the start then fails).
pt_base::Status rebuild_rooms(core::State& state);

}  // namespace pt_node::lib
