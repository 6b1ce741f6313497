/*
 * Builds the separate state objects of the connection, room, share, transfer and directory
 * modules, moving the loaded records into those that start with some.
 */
#include "lib/floors.hpp"

#include <memory>
#include <utility>

#include "conn/conn_state.hpp"
#include "dir_client/dir_state.hpp"
#include "rooms/rooms_state.hpp"
#include "shares/shares_state.hpp"
#include "transfer/transfer_state.hpp"

namespace pt_node::lib {

core::FloorStates build_floors(const core::Seams& seams, FloorParts parts) {
    // Both seams.clock and seams.env are dereferenced unchecked, so the caller must have set them.
    pt_rt::Clock& clock = *seams.clock;
    core::FloorStates out;
    out.conn = std::make_shared<conn::State>(clock);
    // Gets a single reading of the clock, not the clock itself.
    out.rooms = std::make_shared<rooms::State>(clock.now());
    out.shares = std::make_shared<shares::State>(std::move(parts.shares), std::move(parts.sets));
    out.transfer = std::make_shared<transfer::State>(clock, *seams.env, std::move(parts.queue),
                                                     std::move(parts.download_override));
    out.dir = std::make_shared<dir_client::State>();
    return out;
}

}  // namespace pt_node::lib
