// The application close codes of the node's connections, as peers read them.
// A peer tells a refusal from a plain ending by the code alone; the reason
// text is only shown.
#pragma once

#include <cstdint>
#include <string_view>

#include "endpoint.hpp"

namespace pt_node::conn {

enum class CloseCode : std::uint64_t {
    // Nothing is wrong: the exchange is over, a duplicate or older
    // connection makes way, the node shuts down or its user cancelled.
    ended = 0,
    // This node does not serve the peer: no shared room (or refusals past
    // the limit), or too busy to take the connection.
    refused = 1,
    // The peer was removed or banned from a room this node holds.
    removed = 2,
};

constexpr std::uint64_t code_of(CloseCode c) {
    return static_cast<std::uint64_t>(c);
}

// Closes `conn` with the code and the reason the peer is shown.
inline void close_conn(const pt_net::Connection& conn, CloseCode code, std::string_view reason) {
    conn.close(code_of(code), reason);
}

}  // namespace pt_node::conn
