// Relay addresses: http or https URLs with a host, checked and kept in one
// normalised text form so that relay texts compare equal everywhere.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace pt_net {

class RelayUrl {
  public:
    static constexpr std::size_t max_len = 200;

    // Trims white space, then accepts only http and https URLs with a host
    // name, an IPv4 or an IPv6 literal (an IPvFuture literal is refused), no
    // user name or password, a port of digits from 1 to 65535, a path that
    // is empty or starts with "/", at most 200 bytes, and whose normalised
    // text parses back to the same host, port and path. Used for configured
    // relays and for relay hints from peers alike: a hint that fails here is
    // never dialled.
    //
    // The normalised text is one per relay: scheme and host in lower case,
    // no default port, "/" for an empty path, a host name without trailing
    // dots, a name the resolver reads as an IPv4 address in dotted decimal,
    // and an IPv6 literal in its canonical form ("[::1]", "[2001:db8::1]").
    static pt_base::Result<RelayUrl> parse(std::string_view text);

    // The normalised form ("https://relay.example.org/").
    const std::string& text() const { return text_; }
    const std::string& host() const { return host_; }
    std::uint16_t port() const { return port_; }
    bool tls() const { return tls_; }

    auto operator<=>(const RelayUrl& o) const { return text_ <=> o.text_; }
    bool operator==(const RelayUrl& o) const { return text_ == o.text_; }

  private:
    // One pass of the checks; parse() adds the round trip of the text.
    static pt_base::Result<RelayUrl> parse_once(std::string_view text);

    std::string text_;
    std::string host_;  // as dialled: without brackets and canonical for IPv6
    std::uint16_t port_ = 0;
    bool tls_ = false;
};

// The relays an endpoint uses when none is configured. The project runs no
// public relays, so the list is empty: a node without a configured relay is
// reached through its direct addresses only.
inline const std::vector<RelayUrl>& default_relays() {
    static const std::vector<RelayUrl> none;
    return none;
}

// Whether the address is one of the default relays: with none, never. Callers
// use it to avoid suggesting a relay the endpoint already uses by default.
inline bool is_default_relay(const RelayUrl&) {
    return false;
}

// The URL of a relay listening on a socket address text such as
// "127.0.0.1:3340" or "[::1]:443".
std::string relay_url_for(std::string_view host_port, bool tls);

}  // namespace pt_net
