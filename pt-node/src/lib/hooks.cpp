#include "lib/hooks.hpp"

#include "dir_client/transport.hpp"
#include "shares/records.hpp"
#include "transfer/table.hpp"

namespace pt_node::lib {

void register_hooks(core::Core& core) {
    dir_client::register_hooks(core);
    // A room's downloads stop before its share records go.
    transfer::register_hooks(core);
    shares::register_hooks(core);
}

}  // namespace pt_node::lib
