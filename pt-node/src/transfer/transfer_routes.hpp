// The frame kinds the transfer floor serves (conn/routes.hpp): offers on
// one-way streams; fetches of offered files, of shared files and of the
// shares' file lists on two-way streams.
#pragma once

namespace pt_node::core {
class Core;
}

namespace pt_node::transfer {

// Registers the floor's kinds on a Core that no task uses yet.
void register_routes(core::Core& core);

}  // namespace pt_node::transfer
