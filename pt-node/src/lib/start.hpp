// Steps of the node's start-up (start.cpp) that are also run on their own:
// by the start-up tests and by the fuzz target of state.json.
#pragma once

#include "core/core.hpp"
#include "error.hpp"

namespace pt_node::lib {

// Rebuilds each saved room's state (state.persist.rooms) from its signed
// log into state.rooms, in the saved order. Records that do not decode or do
// not apply are left out. Error: "bad peer key: {}" for a room whose owner
// is not a key (the start then fails).
pt_base::Status rebuild_rooms(core::State& state);

}  // namespace pt_node::lib
