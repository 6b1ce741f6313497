// Test hooks of an Endpoint kept out of endpoint.hpp, which nearly
// everything includes.
#pragma once

#include <cstddef>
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
    // Sends the endpoint's network thread has been asked for and has not
    // run yet: what they send is in no socket yet either.
    std::uint64_t sends_asked = 0;
};
DatagramBytes test_datagram_bytes(const Endpoint& ep);

// From now on the endpoint drops, silently, every datagram larger than `len`
// bytes that it would send on a direct path (0: none), like a path that
// carries no more.
void test_drop_datagrams_over(const Endpoint& ep, std::size_t len);
// The endpoint's next `n` sends on a direct path find the socket full, as
// when the kernel's send buffer is: they wait in the socket's backlog until
// it takes datagrams again. How many of them are still to come.
void test_fill_send_buffer(const Endpoint& ep, std::uint64_t n);
std::uint64_t test_full_sends_left(const Endpoint& ep);
// The packet size a connection's path is known to carry (0 once closed).
std::size_t test_packet_size(const Connection& c);
// From now on every new connection of the endpoint takes its route to the
// peer to have this MTU (0: ask the kernel's route).
void test_route_mtu(const Endpoint& ep, std::size_t mtu);
// The largest packet size a connection's search may reach, and the one its
// congestion controller counts in (zeros once closed).
struct PacketLimits {
    std::size_t search = 0;
    std::size_t configured = 0;
};
PacketLimits test_packet_limits(const Connection& c);

}  // namespace pt_net
