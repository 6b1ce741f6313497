// The network check: how the endpoint is set up and reachable, the network
// modes in force, and the path and round-trip time to each connected
// room-mate. Reads only; sends nothing and cannot fail.
#pragma once

#include "core/core.hpp"

namespace pt_node::conn {

// The report as it stands now.
api::NetCheckReport netcheck_report(core::Core& core);
// Emits exactly one Event::NetCheck with netcheck_report.
void emit_netcheck(core::Core& core);

}  // namespace pt_node::conn
