// The frame kinds the rooms floor serves (conn/routes.hpp): room state and
// its digests, leave notes and chat lines on one-way streams; join requests
// and private messages on two-way streams.
#pragma once

namespace pt_node::core {
class Core;
}

namespace pt_node::rooms {

// Registers the floor's kinds on a Core that no task uses yet.
void register_routes(core::Core& core);

}  // namespace pt_node::rooms
