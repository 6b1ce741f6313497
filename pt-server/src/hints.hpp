// The ways of reaching the server that its code carries: at most three
// direct addresses, best first, and one relay URL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "addr.hpp"

namespace pt_server::server {

inline constexpr std::size_t kMaxDirectHints = 3;

// 0: public (and every address not named below), 1: private networks
// (10/8, 172.16/12, 192.168/16, fc00::/7), 2: loopback and link-local
// (127/8, 169.254/16, ::1, fe80::/10). An IPv4-mapped IPv6 address is in
// its IPv4 address's group.
int address_group(const pt_net::SocketAddr& a);

// The hints, in order: the first 3 of `direct` after a stable sort by
// group; the endpoint's relay URL, or else the server's own relay's URL as
// it was advertised; and when that left nothing, the first IPv4 socket of
// `bound` (127.0.0.1 in place of 0.0.0.0).
std::vector<std::string> choose_hints(std::vector<pt_net::SocketAddr> direct,
                                      const std::optional<std::string>& endpoint_relay,
                                      const std::optional<std::string>& own_relay_url,
                                      const std::vector<pt_net::SocketAddr>& bound);

// For the start-up log line: hints that are socket addresses, and whether
// one is a relay URL.
struct HintKinds {
    std::uint64_t addresses = 0;
    bool relay = false;
};
HintKinds hint_kinds(const std::vector<std::string>& hints);

}  // namespace pt_server::server
