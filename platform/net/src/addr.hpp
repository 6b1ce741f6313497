// Addresses of nodes: IP socket addresses, relay URLs and the NodeAddr that
// bundles what a dialler knows about a peer.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "peer_key.hpp"

struct sockaddr;
struct sockaddr_storage;

namespace pt_net {

// An IPv4 or IPv6 address with a port. IPv4 keeps its 4 bytes in the first
// four places of `ip`.
class SocketAddr {
  public:
    SocketAddr() = default;
    static SocketAddr v4(std::array<std::uint8_t, 4> ip, std::uint16_t port);
    static SocketAddr v6(std::array<std::uint8_t, 16> ip, std::uint16_t port,
                         std::uint32_t scope = 0);
    // "1.2.3.4:5" or "[::1]:5", the port in digits without a leading zero;
    // anything else (a NUL or any other character outside that grammar
    // included) is an error.
    static pt_base::Result<SocketAddr> parse(std::string_view text);
    static std::optional<SocketAddr> from_sockaddr(const sockaddr* sa);

    bool is_v6() const { return v6_; }
    std::uint16_t port() const { return port_; }
    SocketAddr with_port(std::uint16_t port) const;
    bool is_unspecified() const;
    bool is_loopback() const;
    // Writes the system form; returns its length.
    unsigned to_sockaddr(sockaddr_storage& out) const;
    std::string to_string() const;

    auto operator<=>(const SocketAddr&) const = default;

  private:
    bool v6_ = false;
    std::array<std::uint8_t, 16> ip_{};
    std::uint16_t port_ = 0;
    std::uint32_t scope_ = 0;
};

// What a dialler knows about a peer: its key, direct addresses and the relays
// it may be reached through (kept as their URL text).
struct NodeAddr {
    PeerKey key;
    std::vector<SocketAddr> direct;
    std::vector<std::string> relays;
    bool operator==(const NodeAddr&) const = default;
};

// The endpoint's view of itself: the relay it is homed on (none until the
// relay client exists and has connected) and its direct addresses.
struct OwnAddr {
    std::optional<std::string> relay;
    std::vector<SocketAddr> direct;
    bool operator==(const OwnAddr&) const = default;
};

}  // namespace pt_net
