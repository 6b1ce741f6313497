/*
 * Chooses the contact hints by ranking addresses on how widely they can be reached, then falling
 * back to other sources when one is empty. choose_hints sorts with address_group, which tests raw
 * address bytes and hands IPv4 ones to group_v4. hint_kinds works from the finished strings,
 * parsing each again to classify it.
 */
#include "hints.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include "relay_url.hpp"

namespace pt_server::server {

namespace {

int group_v4(const std::uint8_t* b) {
    if (b[0] == 10 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168))
        return 1;
    if (b[0] == 127 || (b[0] == 169 && b[1] == 254))
        return 2;
    return 0;
}

}  // namespace

int address_group(const pt_net::SocketAddr& a) {
    sockaddr_storage ss{};
    a.to_sockaddr(ss);
    if (ss.ss_family == AF_INET)
        return group_v4(
            reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<sockaddr_in*>(&ss)->sin_addr));
    const auto* a6 = &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr;
    const auto* b = reinterpret_cast<const std::uint8_t*>(a6);
    if (IN6_IS_ADDR_V4MAPPED(a6))
        return group_v4(b + 12);
    if ((b[0] & 0xfe) == 0xfc)
        return 1;
    // The mask keeps the second byte's top two bits, so fe80 to febf match.
    if (IN6_IS_ADDR_LOOPBACK(a6) || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80))
        return 2;
    return 0;
}

std::vector<std::string> choose_hints(std::vector<pt_net::SocketAddr> direct,
                                      const std::optional<std::string>& endpoint_relay,
                                      const std::optional<std::string>& own_relay_url,
                                      const std::vector<pt_net::SocketAddr>& bound) {
    // Sorted before the cut to kMaxDirectHints, so a public address listed fourth still displaces
    // a private one.
    std::stable_sort(direct.begin(), direct.end(), [](const auto& a, const auto& b) {
        return address_group(a) < address_group(b);
    });
    std::vector<std::string> out;
    for (std::size_t i = 0; i < direct.size() && i < kMaxDirectHints; ++i)
        out.push_back(direct[i].to_string());
    if (endpoint_relay)
        out.push_back(*endpoint_relay);
    else if (own_relay_url)
        out.push_back(*own_relay_url);
    if (out.empty()) {
        for (const auto& s : bound) {
            // IPv6 sockets are skipped; with no IPv4 socket bound, the result stays empty.
            if (s.is_v6())
                continue;
            out.push_back(s.is_unspecified()
                              ? pt_net::SocketAddr::v4({127, 0, 0, 1}, s.port()).to_string()
                              : s.to_string());
            break;
        }
    }
    return out;
}

HintKinds hint_kinds(const std::vector<std::string>& hints) {
    HintKinds k;
    for (const auto& h : hints) {
        if (pt_net::SocketAddr::parse(h))
            ++k.addresses;
        else if (pt_net::RelayUrl::parse(h))
            k.relay = true;
    }
    return k;
}

}  // namespace pt_server::server
