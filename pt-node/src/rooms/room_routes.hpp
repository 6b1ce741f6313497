// What the rooms floor registers at start-up: the frame kinds it serves
// (conn/routes.hpp): room state and its digests, leave notes and chat lines
// on one-way streams, join requests and private messages on two-way
// streams; and its hooks (Core.hooks).
#pragma once

namespace pt_node::core {
class Core;
}

namespace pt_node::rooms {

// Registers the floor's kinds on a Core that no task uses yet.
void register_routes(core::Core& core);
// Registers the floor's hooks: the summaries of a peer's rooms when what
// they show of it may have changed (Core.hooks.peer_shown), the room state
// sent on a room-mate's new connection (send_room_state_on).
void register_hooks(core::Core& core);

}  // namespace pt_node::rooms
