// Refusing strangers: counting refused streams per peer, closing the
// connection of a peer that keeps sending them, and rate-limited audit
// lines.
#pragma once

#include <string_view>

#include "core/core.hpp"

namespace pt_node::conn {

// Records that a stream (or join request) from the connection's peer was
// not served. `what` is "stream", "join" or "banned". The ninth refusal of
// a peer within its 10 s window, and every further one, closes the
// connection with code 1 "not a member". Logs on the audit target, at most
// 10 lines per 10 s plus a summary of the suppressed ones. Never waits and
// never touches the stream.
void refuse(core::Core& core, const pt_net::Connection& conn, std::string_view what);

}  // namespace pt_node::conn
