/*
 * Asks a relay for this node's outside address over a short QUIC connection: connect, accept one
 * stream from the relay, read it to its end, parse the text.
 */
#include "relay_discovery.hpp"

#include "relay_proto.hpp"

namespace pt_net {

Task<pt_base::Result<SocketAddr>> discover_address(const Endpoint& ep, PeerKey relay_key,
                                                   SocketAddr relay_quic) {
    NodeAddr to{relay_key, {relay_quic}, {}};
    const std::string alpn(relay::discovery_alpn);
    auto conn = co_await ep.connect(to, alpn);
    if (!conn)
        co_return std::unexpected(std::move(conn.error()).context("address discovery failed"));
    auto s = co_await conn->accept_uni();
    if (!s) {
        conn->close(0, "");
        co_return std::unexpected(std::move(s.error()).context("address discovery failed"));
    }
    // The longest plain IPv6 text with brackets and port takes 47 characters, so 64 bytes hold an
    // address. The connection closes before the result is checked, so both outcomes end it.
    auto text = co_await s->read_to_end(64);
    conn->close(0, "");
    if (!text)
        co_return pt_base::fail("address discovery failed: " + text.error().text());
    auto a = SocketAddr::parse(
        std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
    if (!a)
        co_return pt_base::fail("address discovery failed: the relay sent no address");
    co_return *a;
}

}  // namespace pt_net
