// What the rooms floor registers at start-up: the frame kinds it serves
// (conn/routes.hpp): room state and its digests, leave notes and chat lines
// on one-way streams, join requests and private messages on two-way
// streams; and its part in what the connection floor announces
// (core/announce.hpp), subscribed by lib/hooks.cpp.
#pragma once

namespace pt_node::core {
class Core;
struct PeerConnected;
struct PeerChanged;
}  // namespace pt_node::core

namespace pt_node::rooms {

// Registers the floor's kinds on a Core that no task uses yet.
void register_routes(core::Core& core);

// A room-mate's connection is served: the summaries of its rooms, then the
// room state on the connection.
void on_peer_connected(core::Core& core, const core::PeerConnected& e);
// What the rooms show of the peer may have changed: the summaries of its
// rooms.
void on_peer_changed(core::Core& core, const core::PeerChanged& e);

}  // namespace pt_node::rooms
