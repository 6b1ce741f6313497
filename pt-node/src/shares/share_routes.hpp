// The frame kinds the shares floor serves (conn/routes.hpp): address notes,
// share sets, their digests and heartbeats on one-way streams.
#pragma once

namespace pt_node::core {
class Core;
}

namespace pt_node::shares {

// Registers the floor's kinds on a Core that no task uses yet.
void register_routes(core::Core& core);

}  // namespace pt_node::shares
