// QUIC address discovery: a node asks a relay which address its QUIC socket
// has as seen from outside (behind a NAT, the mapped public address).
#pragma once

#include "addr.hpp"
#include "endpoint.hpp"
#include "error.hpp"
#include "peer_key.hpp"

namespace pt_net {

// Dials the relay's discovery listener from `ep`'s own socket (the one whose
// mapping matters), reads the address the relay saw and closes. The relay's
// key comes from its challenge frame, so the answer is from that relay.
Task<pt_base::Result<SocketAddr>> discover_address(const Endpoint& ep, PeerKey relay_key,
                                                   SocketAddr relay_quic);

}  // namespace pt_net
