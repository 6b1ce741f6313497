// Test hooks of an Endpoint kept out of endpoint.hpp, which nearly
// everything includes.
#pragma once

#include <cstdint>

#include "endpoint.hpp"

namespace pt_net {

// Bytes an endpoint sent on its UDP sockets, and bytes it read from them and
// fully handled (every waiter woken). Over endpoints that only talk to each
// other, a difference means datagrams still in flight or unread: tests that
// move a virtual clock wait for them first. Zeros on an unbound endpoint.
struct DatagramBytes {
    std::uint64_t sent = 0;
    std::uint64_t handled = 0;
};
DatagramBytes test_datagram_bytes(const Endpoint& ep);

}  // namespace pt_net
