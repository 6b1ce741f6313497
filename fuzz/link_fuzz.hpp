// The people of node_fuzz.hpp on real QUIC connections to the fuzz node, on
// loopback: each has an endpoint with its own key, and dials the node's
// endpoint, where the node's inbound acceptor takes the connection and
// serves it as any other (serve_conn). A target writes a peer's bytes on a
// two-way stream and reads what the node answers until the node ends the
// stream.
#pragma once

#include <array>
#include <future>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "conn/net_settings.hpp"
#include "conn/serve.hpp"
#include "endpoint.hpp"
#include "node_fuzz.hpp"

namespace pt_fuzz::node {

// What the node did with one stream: the bytes it answered with before it
// ended the stream, or why the stream failed.
struct Answer {
    bool ended = false;  // the node ended the stream (in time)
    std::optional<pt_net::StreamError> error;
    Bytes bytes;
    // The frames at the front of `bytes`, in order, and whether anything
    // else followed them.
    std::vector<pt_proto::WireFrame> frames() const {
        std::vector<pt_proto::WireFrame> out;
        pt_proto::ByteView rest(bytes.data(), bytes.size());
        while (!rest.empty()) {
            auto d = pt_proto::wire::decode(rest);
            if (!d || !*d)
                break;
            out.push_back((*d)->frame);
            rest = rest.subspan((*d)->used);
        }
        return out;
    }
};

class Link {
  public:
    // Starts the node's inbound acceptor and binds one endpoint per person.
    explicit Link(Node& node) : node_(node) {
        boost::asio::co_spawn(node.io(), pt_node::conn::run_acceptor(node.handle()),
                              boost::asio::detached);
        for (std::size_t i = 0; i < kPeople; ++i) {
            pt_net::EndpointConfig c;
            c.secret = pt_node::conn::to_net_secret(person(i)).value();
            c.alpns = {"plumtrove/1"};
            c.transport = pt_net::node_transport_config();
            c.bind = {pt_net::SocketAddr::v4({127, 0, 0, 1}, 0)};
            c.address_discovery = false;
            auto ep = pt_net::Endpoint::bind(std::move(c));
            if (!ep)
                pt_fuzz::fail("cannot bind a peer's endpoint: " + ep.error().full());
            peers_[i] = std::move(*ep);
        }
    }
    ~Link() {
        for (auto& ep : peers_) {
            auto closed = boost::asio::co_spawn(node_.io(), ep.close(), boost::asio::use_future);
            (void)node_.run_until([&] { return ready(closed); }, 0);
        }
    }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // `who`'s connection to the node, dialled again when the node has
    // closed it; none when the dial fails.
    std::optional<pt_net::Connection> conn(Who who) {
        auto& c = conns_[static_cast<std::size_t>(who)];
        if (c && !c->close_reason())
            return c;
        c.reset();
        pt_net::NodeAddr to{pt_node::conn::to_net_key(node_.core().public_key),
                            node_.core().endpoint.bound_sockets(),
                            {}};
        auto fut = boost::asio::co_spawn(
            node_.io(), peers_[static_cast<std::size_t>(who)].connect(to, "plumtrove/1"),
            boost::asio::use_future);
        if (!node_.run_until([&] { return ready(fut); }))
            return std::nullopt;
        auto r = fut.get();
        if (!r)
            return std::nullopt;
        c = std::move(*r);
        boost::asio::co_spawn(node_.io(), take_streams(*c), boost::asio::detached);
        // Let the node take the connection in before its first stream.
        node_.settle(0);
        return c;
    }

    // Opens a two-way stream from `who`, writes `bytes`, ends the stream and
    // reads the node's answer until the node ends it. `on_event` sees each
    // event the node emits meanwhile (a join request to answer, say).
    template <typename OnEvent>
    Answer exchange(Who who, const Bytes& bytes, OnEvent on_event, int steps = 6) {
        Answer out;
        auto c = conn(who);
        if (!c) {
            out.error = pt_net::StreamError{};
            return out;
        }
        auto op = [](pt_net::Connection conn,
                     Bytes data) -> boost::asio::awaitable<pt_net::StreamResult<Bytes>> {
            auto bi = co_await conn.open_bi();
            if (!bi)
                co_return std::unexpected(pt_net::StreamError{});
            auto& [send, recv] = *bi;
            if (!data.empty())
                if (auto w = co_await send.write_all(data); !w)
                    co_return std::unexpected(w.error());
            (void)send.finish();
            co_return co_await recv.read_to_end(2 << 20);
        };
        auto fut = boost::asio::co_spawn(node_.io(), op(*c, bytes), boost::asio::use_future);
        out.ended = node_.run_until(
            [&] {
                for (auto& e : node_.events())
                    on_event(e);
                return ready(fut);
            },
            steps);
        if (!out.ended)
            return out;
        auto r = fut.get();
        if (r)
            out.bytes = std::move(*r);
        else
            out.error = r.error();
        return out;
    }

  private:
    // What the node sends a peer unasked (its greeting, room state, set
    // digests) is read and dropped, as a peer would take it in; a two-way
    // stream the node opens is ended at once, unanswered.
    static boost::asio::awaitable<void> take_streams(pt_net::Connection conn) {
        auto uni = [](pt_net::Connection c) -> boost::asio::awaitable<void> {
            for (;;) {
                auto s = co_await c.accept_uni();
                if (!s)
                    co_return;
                (void)co_await s->read_to_end(2 << 20);
            }
        };
        auto ex = co_await boost::asio::this_coro::executor;
        boost::asio::co_spawn(ex, uni(conn), boost::asio::detached);
        for (;;) {
            auto bi = co_await conn.accept_bi();
            if (!bi)
                co_return;
            bi->first.reset(0);
            bi->second.stop(0);
        }
    }

    template <typename F>
    static bool ready(F& fut) {
        return fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }

    Node& node_;
    std::array<pt_net::Endpoint, kPeople> peers_;
    std::array<std::optional<pt_net::Connection>, kPeople> conns_;
};

// A node and its peers' connections, for one target.
struct Linked {
    Node node;
    Link link{node};
};

// The target's node and links, the node back at the start of its world.
inline Linked& fresh_link() {
    auto [w, built] = Reused<Linked>::instance().get();
    if (!built)
        w.node.reset();
    return w;
}
// The `finish` of a target that uses fresh_link.
inline void drop_link() {
    Reused<Linked>::instance().drop();
}

// One frame's bytes.
inline Bytes frame_bytes(pt_proto::FrameKind kind, const Bytes& body) {
    auto f = pt_proto::wire::encode(
        pt_proto::WireFrame{.kind = static_cast<std::uint16_t>(kind), .reserved = 0, .body = body});
    return f ? std::move(*f) : Bytes{};
}

}  // namespace pt_fuzz::node
