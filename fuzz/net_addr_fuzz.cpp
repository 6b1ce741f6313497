// Addresses from peers: socket address texts and relay URLs (hints). What
// parses has one text form, which parses back to the same address.
#include "addr.hpp"
#include "fuzz.hpp"
#include "relay_url.hpp"

namespace {

void socket_addr(pt_fuzz::ByteView in) {
    auto a = pt_net::SocketAddr::parse(pt_fuzz::text_of(in));
    if (!a)
        return;
    // The first parse may take several spellings of one address, so the comparison is between
    // parsed addresses, not with the input text.
    auto back = pt_net::SocketAddr::parse(a->to_string());
    PT_FUZZ_CHECK(back.has_value() && *back == *a);
}

void relay_url(pt_fuzz::ByteView in) {
    auto u = pt_net::RelayUrl::parse(pt_fuzz::text_of(in));
    if (!u)
        return;
    // Holds also for a URL that names no port, such as the first relay seed: the parser has to
    // supply a nonzero one.
    PT_FUZZ_CHECK(u->port() != 0 && !u->host().empty());
    auto back = pt_net::RelayUrl::parse(u->text());
    PT_FUZZ_CHECK(back.has_value());
    PT_FUZZ_CHECK(back->text() == u->text() && back->host() == u->host() &&
                  back->port() == u->port() && back->tls() == u->tls());
}

// Seeds use these positions as tags: 0 for socket addresses, 1 for relay URLs.
const std::vector<pt_fuzz::Choice> choices = {{socket_addr}, {relay_url}};

std::vector<pt_fuzz::Bytes> seeds() {
    std::vector<pt_fuzz::Bytes> out;
    // Plain IPv4, bracketed IPv6, and an IPv4 address mapped into IPv6.
    for (const char* a : {"192.0.2.1:4433", "[2001:db8::1]:443", "[::ffff:1.2.3.4]:1"})
        out.push_back(pt_fuzz::tagged(0, pt_fuzz::to_bytes(a)));
    // Mostly unusual spellings: capitals, a trailing dot on the host, dot segments, a query and
    // fragment, an uncompressed IPv6 address and a hexadecimal IPv4 part.
    for (const char* u : {"https://relay.example.org/", "http://127.0.0.1:3340",
                          "https://[::1]:8443/relay?x=1#f", "HTTP://Relay.Example.ORG.:80/a/../b",
                          "http://[0:0:0:0:0:FFFF:7f00:1]:3340/", "http://0x7f.1/"})
        out.push_back(pt_fuzz::tagged(1, pt_fuzz::to_bytes(u)));
    return out;
}

}  // namespace

const pt_fuzz::Target pt_fuzz::target{
    .name = "net_addr",
    .seeds = seeds,
    .run = [](pt_fuzz::ByteView in) { pt_fuzz::run_choice(choices, in); },
    .max_alloc = 64 << 10,
    .max_len = 512,
    .tokens = {":", "::", "[", "]", "%", "%2e", "@", "/", "?", "#", ".", "..", ":443", ":65536",
               "https://", "http://", "\\0"},
};
