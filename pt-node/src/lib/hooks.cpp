#include "lib/hooks.hpp"

#include "conn/routes.hpp"
#include "dir_client/transport.hpp"
#include "rooms/room_routes.hpp"
#include "shares/records.hpp"
#include "shares/share_routes.hpp"
#include "transfer/table.hpp"
#include "transfer/transfer_routes.hpp"

namespace pt_node::lib {

void register_hooks(core::Core& core) {
    conn::register_routes(core);
    rooms::register_routes(core);
    shares::register_routes(core);
    transfer::register_routes(core);

    rooms::register_hooks(core);
    dir_client::register_hooks(core);
    // A room's downloads stop before its share records go.
    transfer::register_hooks(core);
    shares::register_hooks(core);
}

}  // namespace pt_node::lib
