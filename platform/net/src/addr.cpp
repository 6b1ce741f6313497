/*
 * Converts IP addresses with ports between text, the system's sockaddr structs and one value type
 * for both families. Text and sockaddr input both end in the v4 and v6 builders, which leave
 * unused bytes at zero. Address bytes stay in network order throughout, while the port is held in
 * host order and swapped only on the way to or from a sockaddr.
 */
#include "addr.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace pt_net {

SocketAddr SocketAddr::v4(std::array<std::uint8_t, 4> ip, std::uint16_t port) {
    SocketAddr a;
    // Fills 4 of the 16 bytes; the other 12 must stay zero, because the defaulted comparison looks
    // at the whole array.
    std::copy(ip.begin(), ip.end(), a.ip_.begin());
    a.port_ = port;
    return a;
}

SocketAddr SocketAddr::v6(std::array<std::uint8_t, 16> ip, std::uint16_t port,
                          std::uint32_t scope) {
    SocketAddr a;
    a.v6_ = true;
    a.ip_ = ip;
    a.port_ = port;
    // The scope takes part in comparison, so the same address and port with two scopes are two
    // different values.
    a.scope_ = scope;
    return a;
}

namespace {

// The longest text parse can accept: "[" + the longest IPv6 text + "]:65535".
constexpr std::size_t max_text = 1 + INET6_ADDRSTRLEN + 7;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

pt_base::Result<SocketAddr> SocketAddr::parse(std::string_view text) {
    // Builds the one error that every refusal below returns.
    auto bad = [&] {
        // Quoted only when short and printable: the text may be anything.
        bool show = text.size() <= max_text;
        for (char c : text)
            show = show && c >= 0x20 && c < 0x7f;
        return pt_base::fail((show ? "\"" + std::string(text) + "\"" : std::string("that")) +
                             " is not a socket address (use 1.2.3.4:5 or [::1]:5)");
    };
    if (text.size() > max_text)
        return bad();
    std::string_view host, port_text;
    bool v6 = false;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        // The bounds test comes before the index, so "[::1]" with nothing after the bracket is
        // refused without reading past the end.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return bad();
        // For "[::1]:5" the bracket is at 4, which gives the host "::1" and the port "5".
        host = text.substr(1, close - 1);
        port_text = text.substr(close + 2);
        v6 = true;
    } else {
        // The first and last colon must be the same one, so an IPv6 address without brackets, such
        // as "::1:5", is refused.
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos || text.find(':') != colon)
            return bad();
        host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
    }
    // Only the characters of the grammar: inet_pton reads a C string and
    // would stop at a NUL, taking "192.0.2.1\0junk" for "192.0.2.1".
    for (char c : host) {
        // A '%' is refused too, so text cannot name a scope and a parsed IPv6 address has scope 0.
        bool ok = v6 ? (is_hex(c) || c == ':' || c == '.') : (is_digit(c) || c == '.');
        if (!ok)
            return bad();
    }
    // Digits, no leading zero (a port has one spelling), at most 65535.
    if (port_text.empty() || port_text.size() > 5 ||
        (port_text.size() > 1 && port_text.front() == '0'))
        return bad();
    unsigned port = 0;
    for (char c : port_text) {
        if (!is_digit(c))
            return bad();
        // At most five digits reach this loop, so the value stays within 99999 and cannot overflow
        // before the range check.
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port > 65535)
        return bad();
    std::string h(host);
    if (v6) {
        std::array<std::uint8_t, 16> ip{};
        if (inet_pton(AF_INET6, h.c_str(), ip.data()) != 1)
            return bad();
        return SocketAddr::v6(ip, static_cast<std::uint16_t>(port));
    }
    std::array<std::uint8_t, 4> ip{};
    if (inet_pton(AF_INET, h.c_str(), ip.data()) != 1)
        return bad();
    return SocketAddr::v4(ip, static_cast<std::uint16_t>(port));
}

// The pointer must not be null and must have the full struct of its family behind it. Other
// families give nullopt.
std::optional<SocketAddr> SocketAddr::from_sockaddr(const sockaddr* sa) {
    if (sa->sa_family == AF_INET) {
        sockaddr_in in;
        // Copied rather than cast, so the source needs no particular alignment.
        std::memcpy(&in, sa, sizeof in);
        std::array<std::uint8_t, 4> ip{};
        std::memcpy(ip.data(), &in.sin_addr, 4);
        return v4(ip, ntohs(in.sin_port));
    }
    if (sa->sa_family == AF_INET6) {
        sockaddr_in6 in;
        std::memcpy(&in, sa, sizeof in);
        std::array<std::uint8_t, 16> ip{};
        std::memcpy(ip.data(), &in.sin6_addr, 16);
        return v6(ip, ntohs(in.sin6_port), in.sin6_scope_id);
    }
    return std::nullopt;
}

SocketAddr SocketAddr::with_port(std::uint16_t port) const {
    SocketAddr a = *this;
    a.port_ = port;
    return a;
}

bool SocketAddr::is_unspecified() const {
    std::size_t n = v6_ ? 16 : 4;
    for (std::size_t i = 0; i < n; ++i)
        if (ip_[i])
            return false;
    return true;
}

bool SocketAddr::is_loopback() const {
    if (!v6_)
        return ip_[0] == 127;
    for (std::size_t i = 0; i < 15; ++i)
        if (ip_[i])
            return false;
    return ip_[15] == 1;
}

unsigned SocketAddr::to_sockaddr(sockaddr_storage& out) const {
    // Clears the whole storage first, so no old bytes remain after the shorter struct. The
    // returned length is the one to hand to calls such as bind.
    std::memset(&out, 0, sizeof out);
    if (v6_) {
        sockaddr_in6 in{};
        in.sin6_family = AF_INET6;
        in.sin6_port = htons(port_);
        in.sin6_scope_id = scope_;
        std::memcpy(&in.sin6_addr, ip_.data(), 16);
        std::memcpy(&out, &in, sizeof in);
        return sizeof in;
    }
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port_);
    std::memcpy(&in.sin_addr, ip_.data(), 4);
    std::memcpy(&out, &in, sizeof in);
    return sizeof in;
}

std::string SocketAddr::to_string() const {
    char buf[INET6_ADDRSTRLEN] = {};
    if (v6_) {
        inet_ntop(AF_INET6, ip_.data(), buf, sizeof buf);
        // The scope is not printed, so addresses that differ only in scope give the same text.
        return "[" + std::string(buf) + "]:" + std::to_string(port_);
    }
    inet_ntop(AF_INET, ip_.data(), buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(port_);
}

}  // namespace pt_net
