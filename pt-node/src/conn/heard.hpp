// When this node last heard from each room-mate: a frame of its own on one
// of its connections, or a signed record of its own that others passed on
// (a sharer's heartbeat). In a large room this node is not connected to
// every member, so a member it has no connection to is still shown online
// while it was heard from lately.
#pragma once

#include <chrono>
#include <vector>

#include "core/core.hpp"

namespace pt_node::conn {

// How long a member counts as present after it was last heard from: the
// window in which a sharer's heartbeat (every 20 s) keeps it online.
inline constexpr auto kHeardWindow = std::chrono::seconds(74);

// Notes that `peer` was heard from now. True when it had not been heard
// from within kHeardWindow before: its rows may change.
bool heard_from(core::Core& core, const core::PeerKey& peer);
// Forgets it: the peer said goodbye.
void forget_heard(core::Core& core, const core::PeerKey& peer);
// Whether `peer` was heard from within kHeardWindow.
bool heard_lately(core::Core& core, const core::PeerKey& peer);
// The peers whose window has run out since they were last heard from,
// forgotten now.
std::vector<core::PeerKey> take_unheard(core::Core& core);

}  // namespace pt_node::conn
