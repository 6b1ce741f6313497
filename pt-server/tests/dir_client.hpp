// A directory client for tests and benchmarks: a QUIC endpoint speaking
// "plumtrove-dir/1", one request per two-way stream, as nodes do.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "dir.hpp"
#include "endpoint.hpp"
#include "server_ticket.hpp"
#include "wire.hpp"

namespace pt_server::testing {

using pt_proto::dir::DirReply;
using pt_proto::dir::DirRequest;

inline pt_net::Endpoint dir_client(std::vector<std::string> relays = {}, bool relay_only = false,
                                   std::optional<pt_net::SecretKey> key = std::nullopt) {
    pt_net::EndpointConfig c;
    if (key)
        c.secret = *key;
    c.alpns = {"plumtrove-dir/1"};
    c.bind = {pt_net::SocketAddr::v4({0, 0, 0, 0}, 0)};
    c.relays = std::move(relays);
    c.relay_only = relay_only;
    return pt_net::Endpoint::bind(std::move(c)).value();
}

// The server's address as its code gives it: its key, the hints that are
// socket addresses and those that are relay URLs.
inline pt_base::Result<pt_net::NodeAddr> addr_of_code(const std::string& code) {
    auto t = pt_proto::dir::ServerTicket::decode(code);
    if (!t)
        return pt_base::fail("bad server code: " + t.error().to_string());
    pt_net::NodeAddr a;
    a.key = pt_net::PeerKey(t->server.bytes);
    for (const auto& h : t->hints) {
        if (auto s = pt_net::SocketAddr::parse(h))
            a.direct.push_back(*s);
        else
            a.relays.push_back(h);
    }
    return a;
}

// One request on a new stream of `c`: the reply, or why there is none.
inline boost::asio::awaitable<pt_base::Result<DirReply>> ask(pt_net::Connection c, DirRequest req) {
    auto body = pt_proto::dir::encode(req, 16384);
    if (!body)
        co_return pt_base::fail(body.error().to_string());
    auto frame = pt_proto::wire::encode(pt_proto::WireFrame{256, 0, std::move(*body)});
    if (!frame)
        co_return pt_base::fail(frame.error().to_string());
    auto s = co_await c.open_bi();
    if (!s)
        co_return std::unexpected(s.error());
    if (auto w = co_await s->first.write_all(*frame); !w)
        co_return pt_base::fail(w.error().text());
    (void)s->first.finish();
    auto back = co_await s->second.read_to_end(65536 + 8);
    if (!back)
        co_return pt_base::fail(back.error().text());
    auto d = pt_proto::wire::decode(*back);
    if (!d || !*d || (*d)->used != back->size() || (*d)->frame.kind != 257)
        co_return pt_base::fail("not a reply frame");
    auto reply = pt_proto::dir::decode_reply((*d)->frame.body, 65536);
    if (!reply)
        co_return pt_base::fail(reply.error().to_string());
    co_return std::move(*reply);
}

}  // namespace pt_server::testing
