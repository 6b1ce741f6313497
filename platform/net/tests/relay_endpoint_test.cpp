// Endpoints reaching each other through a relay on loopback: relayed paths,
// relay-only mode, relay hints, home relay changes and relay restarts.
#include "co_test.hpp"
#include "endpoint.hpp"
#include "endpoint_testing.hpp"
#include "netns.hpp"
#include "quic.hpp"
#include "relay_proto.hpp"
#include "relay_server.hpp"
#include "relay_url.hpp"
#include "unique_fd.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

using namespace pt_net;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using pt_net::test::accept_one;
using pt_net::test::Relay;
using namespace asio::experimental::awaitable_operators;

namespace {

const std::string proto = "plumtrove/1";

// Run before giving up on a hung test body (namespaces must not outlive it).
std::function<void()> on_timeout;

template <typename F>
void run(F body, std::chrono::seconds limit = 30s) {
    test::run_body(std::move(body), limit, on_timeout);
}

Endpoint bind(std::vector<std::string> relays, bool relay_only = false) {
    EndpointConfig c;
    c.alpns = {proto};
    c.bind = {SocketAddr::v4({127, 0, 0, 1}, 0)};
    c.relays = std::move(relays);
    c.relay_only = relay_only;
    auto ep = Endpoint::bind(std::move(c));
    EXPECT_TRUE(ep) << ep.error().full();
    return *ep;
}

// One request and answer on a new two-way stream.
Task<bool> echo_once(Connection dialer, Connection acceptor, std::size_t n) {
    std::vector<std::uint8_t> data(n);
    for (std::size_t i = 0; i < n; ++i)
        data[i] = static_cast<std::uint8_t>(i * 7);
    auto serve = [](Connection c) -> Task<bool> {
        auto s = co_await c.accept_bi();
        if (!s)
            co_return false;
        auto got = co_await s->second.read_to_end(1 << 24);
        if (!got)
            co_return false;
        if (!co_await s->first.write_all(*got))
            co_return false;
        co_return s->first.finish().has_value();
    };
    auto ask = [](Connection c, std::vector<std::uint8_t> d) -> Task<bool> {
        auto s = co_await c.open_bi();
        if (!s)
            co_return false;
        if (!co_await s->first.write_all(d))
            co_return false;
        (void)s->first.finish();
        auto back = co_await s->second.read_to_end(1 << 24);
        co_return back&&* back == d;
    };
    auto [a, b] = co_await (ask(dialer, data) && serve(acceptor));
    co_return a&& b;
}

TEST(RelayEndpoint, ConnectsThroughTheRelayByKeyAndByHint) {
    Relay r;
    r.start();
    run([&]() -> Task<void> {
        auto a = bind({r.url}), b = bind({r.url});
        // On one machine a relayed connection would move to a direct path
        // at once; this test is about the relayed one.
        a.test_block_direct(true);
        b.test_block_direct(true);
        CO_ASSERT(co_await a.wait_online(5000ms));
        CO_ASSERT(co_await b.wait_online(5000ms));
        EXPECT_EQ(b.own_addr().relay, RelayUrl::parse(r.url)->text());
        EXPECT_EQ(b.node_addr().relays, std::vector<std::string>{r.url});

        // By key alone: the configured relay forwards to b.
        NodeAddr by_key{b.key(), {}, {}};
        auto [dial, acc] = co_await (a.connect(by_key, proto) && accept_one(b));
        CO_ASSERT(dial && acc);
        auto paths = dial->paths();
        CO_ASSERT(paths.size() == 1);
        EXPECT_FALSE(paths[0].is_direct());
        EXPECT_EQ(paths[0].relay, r.url);
        EXPECT_TRUE(co_await echo_once(*dial, *acc, 300'000));
        EXPECT_TRUE(dial->paths()[0].rtt.has_value());
        EXPECT_EQ(acc->remote_key(), a.key());
        EXPECT_FALSE(acc->paths()[0].is_direct());

        // c has no relay configured: b's relay hint takes it there.
        auto c = bind({});
        c.test_block_direct(true);
        NodeAddr hinted{b.key(), {}, {r.url}};
        auto [d2, a2] = co_await (c.connect(hinted, proto) && accept_one(b));
        CO_ASSERT(d2 && a2);
        EXPECT_EQ(d2->paths()[0].relay, r.url);
        EXPECT_TRUE(co_await echo_once(*d2, *a2, 1000));
        co_await a.close();
        co_await b.close();
        co_await c.close();
    });
}

// A relay that forwards what ours refuses: datagrams too short to be QUIC
// packets. It speaks the protocol by hand on blocking sockets, then pings
// the link, whose pong shows that the datagrams before it were handled.
struct HostileRelay {
    pt_base::UniqueFd listener;
    SocketAddr addr;
    std::thread thread;
    std::promise<bool> ponged;

    ~HostileRelay() {
        if (thread.joinable())
            thread.join();
    }
    std::string url() const { return relay_url_for(addr.to_string(), false); }

    void start(PeerKey from, std::vector<std::vector<std::uint8_t>> datagrams) {
        auto fd = listen_tcp(SocketAddr::v4({127, 0, 0, 1}, 0));
        ASSERT_TRUE(fd);
        listener.reset(*fd);
        sockaddr_storage ss{};
        socklen_t sl = sizeof ss;
        ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&ss), &sl), 0);
        addr = *SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
        thread = std::thread([this, from, datagrams = std::move(datagrams)] {
            ponged.set_value(serve(from, datagrams));
        });
    }

    bool serve(const PeerKey& from, const std::vector<std::vector<std::uint8_t>>& datagrams) {
        const pt_base::UniqueFd conn(::accept(listener.get(), nullptr, nullptr));
        const int c = conn.get();
        if (c < 0)
            return false;
        auto put = [&](const std::vector<std::uint8_t>& b) {
            return ::send(c, b.data(), b.size(), MSG_NOSIGNAL) == ssize_t(b.size());
        };
        relay::FrameReader reader;
        std::string in;
        std::uint8_t buf[4096];
        auto more = [&]() {
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0)
                return false;
            auto n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0)
                return false;
            in.append(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
            return true;
        };
        // The upgrade request, then our answer and challenge.
        while (in.find("\r\n\r\n") == std::string::npos)
            if (!more())
                return false;
        auto head_end = in.find("\r\n\r\n") + 4;
        reader.feed(
            {reinterpret_cast<const std::uint8_t*>(in.data()) + head_end, in.size() - head_end});
        in.clear();
        auto answer = relay::upgrade_response();
        std::vector<std::uint8_t> out(answer.begin(), answer.end());
        relay::Challenge ch;
        ch.relay_key = SecretKey::generate().public_key();
        relay::encode(ch, out);
        if (!put(out))
            return false;
        auto next = [&]() -> std::optional<relay::Frame> {
            for (;;) {
                auto f = reader.next();
                if (!f)
                    return std::nullopt;
                if (*f)
                    return std::move(**f);
                if (!more())
                    return std::nullopt;
                reader.feed({reinterpret_cast<const std::uint8_t*>(in.data()), in.size()});
                in.clear();
            }
        };
        auto auth = next();
        if (!auth || !std::holds_alternative<relay::Auth>(*auth))
            return false;
        out.clear();
        relay::encode(relay::Accepted{}, out);
        for (auto& d : datagrams)
            relay::encode(relay::Recv{from, d}, out);
        relay::encode(relay::Ping{{1, 2, 3, 4, 5, 6, 7, 8}}, out);
        if (!put(out))
            return false;
        for (;;) {
            auto f = next();
            if (!f)
                return false;
            if (std::holds_alternative<relay::Pong>(*f)) {
                ::shutdown(c, SHUT_RDWR);
                return true;
            }
        }
    }
};

// An empty relayed datagram once reached ngtcp2, which asserts on an empty
// packet and ends the process: any client of a relay could end any node
// whose key it knew.
TEST(RelayEndpoint, ShortRelayedDatagramsLeaveTheNodeWorking) {
    HostileRelay hostile;
    hostile.start(SecretKey::generate().public_key(),
                  {{}, {0x40}, std::vector<std::uint8_t>(20, 0xc0)});
    auto node = bind({hostile.url()});
    auto pong = hostile.ponged.get_future();
    ASSERT_EQ(pong.wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(pong.get()) << "the link never answered after the short datagrams";
    run([&]() -> Task<void> {
        auto peer = bind({});
        NodeAddr direct{node.key(), node.bound_sockets(), {}};
        auto [dial, acc] = co_await (peer.connect(direct, proto) && accept_one(node));
        CO_ASSERT(dial && acc);
        EXPECT_TRUE(co_await echo_once(*dial, *acc, 1000));
        co_await peer.close();
        co_await node.close();
    });
}

TEST(RelayEndpoint, IncomingReportsTheRelayAndPeer) {
    Relay r;
    r.start();
    run([&]() -> Task<void> {
        auto a = bind({r.url}), b = bind({r.url});
        CO_ASSERT(co_await a.wait_online(5000ms) && co_await b.wait_online(5000ms));
        auto accept_check = [&]() -> Task<pt_base::Result<Connection>> {
            auto in = co_await b.accept();
            if (!in)
                co_return std::unexpected(in.error());
            EXPECT_EQ(in->relay_url(), r.url);
            EXPECT_EQ(in->relay_peer(), a.key());
            co_return co_await in->accept();
        };
        NodeAddr by_key{b.key(), {}, {}};
        auto [dial, acc] = co_await (a.connect(by_key, proto) && accept_check());
        EXPECT_TRUE(dial && acc);
        co_await a.close();
        co_await b.close();
    });
}

TEST(RelayEndpoint, RelayedPathCarriesLargePackets) {
    // The relay forwards whole datagrams over its stream, whatever size the
    // connection's search tries on it: every byte arrives. (How large the
    // packets get depends on no loss meanwhile, which a busy machine's relay
    // queues do not promise; the climb itself is the packet-size tests'.)
    Relay r;
    r.start();
    run([&]() -> Task<void> {
        auto a = bind({r.url}, true), b = bind({r.url}, true);
        CO_ASSERT(co_await a.wait_online(5000ms) && co_await b.wait_online(5000ms));
        auto [dial, acc] = co_await (a.connect(b.node_addr(), proto) && accept_one(b));
        CO_ASSERT(dial && acc);
        EXPECT_FALSE(dial->paths()[0].is_direct());
        EXPECT_TRUE(co_await echo_once(*dial, *acc, 4 << 20));
        for (const auto* c : {&*dial, &*acc})
            EXPECT_GE(test_packet_size(*c), quic::SizeSearch::base);
    });
}

TEST(RelayEndpoint, RelayOnlySendsNothingDirect) {
    Relay r;
    r.start();
    run([&]() -> Task<void> {
        auto hidden = bind({r.url}, true), open = bind({r.url});
        CO_ASSERT(co_await hidden.wait_online(5000ms) && co_await open.wait_online(5000ms));
        EXPECT_TRUE(hidden.own_addr().direct.empty());
        EXPECT_TRUE(hidden.node_addr().direct.empty());
        // Given the peer's direct address too, the hidden node still goes
        // through the relay.
        auto [dial, acc] = co_await (hidden.connect(open.node_addr(), proto) && accept_one(open));
        CO_ASSERT(dial && acc);
        EXPECT_FALSE(dial->paths()[0].is_direct());
        EXPECT_TRUE(co_await echo_once(*dial, *acc, 200'000));
        // And the other way round, from its published address.
        auto [d2, a2] = co_await (open.connect(hidden.node_addr(), proto) && accept_one(hidden));
        CO_ASSERT(d2 && a2);
        EXPECT_TRUE(co_await echo_once(*d2, *a2, 1000));
        // The open side offers its candidates on both relayed connections;
        // the hidden one takes them in and neither offers its own nor
        // probes the open one's.
        CO_ASSERT(co_await test::wait_until(
            [&] { return hidden.test_path_counters().offers_received >= 2; }, 5000ms));
        auto hc = hidden.test_path_counters();
        EXPECT_EQ(hc.offers_sent, 0u);
        EXPECT_EQ(hc.probes_sent, 0u);
        EXPECT_EQ(open.test_path_counters().offers_received, 0u);
        EXPECT_EQ(hidden.test_direct_packets_sent(), 0u);
        // The counter does count: a direct dial between two open nodes.
        auto plain = bind({});
        auto [d3, a3] = co_await (open.connect(plain.node_addr(), proto) && accept_one(plain));
        CO_ASSERT(d3 && a3);
        EXPECT_TRUE(d3->paths()[0].is_direct());
        EXPECT_GT(open.test_direct_packets_sent(), 0u);
        co_await plain.close();
        co_await hidden.close();
        co_await open.close();
    });
    // Relay-only with no relay: nothing to reach anyone through.
    run([&]() -> Task<void> {
        auto lone = bind({}, true), other = bind({});
        EXPECT_FALSE(co_await lone.wait_online(100ms));
        auto d = co_await lone.connect(other.node_addr(), proto);
        EXPECT_FALSE(d);
        EXPECT_EQ(lone.test_direct_packets_sent(), 0u);
        co_await lone.close();
        co_await other.close();
    });
}

TEST(RelayEndpoint, UnsafeRelayHintsAreNeverDialled) {
    run([&]() -> Task<void> {
        auto a = bind({}), b = bind({});
        const std::vector<std::string> hints = {"ftp://127.0.0.1:21/", "file:///etc/passwd",
                                                "https://user:pw@127.0.0.1/"};
        for (const auto& hint : hints) {
            NodeAddr hinted{b.key(), {}, {hint}};
            auto d = co_await a.connect(hinted, proto);
            CO_ASSERT(!d);
            EXPECT_NE(d.error().message().find("no usable address"), std::string::npos) << hint;
        }
        co_await a.close();
        co_await b.close();
    });
}

TEST(RelayEndpoint, SurvivesARelayRestart) {
    Relay r;
    r.start();
    run([&]() -> Task<void> {
        auto a = bind({r.url}), b = bind({r.url});
        CO_ASSERT(co_await a.wait_online(5000ms) && co_await b.wait_online(5000ms));
        NodeAddr by_key{b.key(), {}, {}};
        auto [dial, acc] = co_await (a.connect(by_key, proto) && accept_one(b));
        CO_ASSERT(dial && acc);
        EXPECT_TRUE(co_await echo_once(*dial, *acc, 1000));

        auto known = b.own_addr();
        r.srv.shutdown();
        auto gone = co_await b.own_addr_change(known);
        EXPECT_FALSE(gone.relay.has_value());
        r.start();  // same address
        CO_ASSERT(co_await a.wait_online(10000ms) && co_await b.wait_online(10000ms));
        // The connection outlived the relay's absence (QUIC saw loss only).
        EXPECT_FALSE(dial->close_reason().has_value());
        EXPECT_TRUE(co_await echo_once(*dial, *acc, 50'000));
        co_await a.close();
        co_await b.close();
    });
}

// A relay that admits a key it does not list with a restriction: only the
// directory's key may be reached, and that link is never the home relay
// until the relay closes it to admit it again in full.
TEST(RelayEndpoint, RestrictedLinkReachesOnlyItsKeys) {
    const std::string refusal =
        "this relay is private to its group: ask its operator to add your key";
    auto dir_key = SecretKey::generate(), listed_key = SecretKey::generate();
    auto stranger_key = SecretKey::generate();
    std::mutex m;
    std::vector<std::pair<PeerKey, bool>> gone;
    std::atomic<bool> stranger_listed{false};
    RelayServerConfig c;
    c.admission.connect = [&](const PeerKey& k) -> RelayVerdict {
        if (k == dir_key.public_key() || k == listed_key.public_key() ||
            (k == stranger_key.public_key() && stranger_listed))
            return {};
        return RelayVerdict::restrict_to(refusal, {dir_key.public_key()});
    };
    c.admission.disconnect = [&](const PeerKey& k, bool restricted) {
        std::lock_guard lk(m);
        gone.emplace_back(k, restricted);
    };
    auto fd = listen_tcp(SocketAddr::v4({127, 0, 0, 1}, 0));
    ASSERT_TRUE(fd);
    c.http_fd = *fd;
    auto srv = RelayServer::start(std::move(c));
    ASSERT_TRUE(srv) << srv.error().full();
    auto url = relay_url_for(srv->http_addr()->to_string(), false);
    auto with_key = [&](const SecretKey& k, std::vector<std::string> relays, bool relay_only) {
        EndpointConfig ec;
        ec.secret = k;
        ec.alpns = {proto};
        ec.bind = {SocketAddr::v4({127, 0, 0, 1}, 0)};
        ec.relays = std::move(relays);
        ec.relay_only = relay_only;
        auto ep = Endpoint::bind(std::move(ec));
        EXPECT_TRUE(ep) << ep.error().full();
        return *ep;
    };
    run([&]() -> Task<void> {
        auto dir = with_key(dir_key, {url}, true), listed = with_key(listed_key, {url}, true);
        auto stranger = with_key(stranger_key, {url}, true);
        CO_ASSERT(co_await dir.wait_online(5000ms) && co_await listed.wait_online(5000ms));
        EXPECT_FALSE(co_await stranger.wait_online(1000ms)) << "a restricted relay is no home";
        EXPECT_FALSE(stranger.own_addr().relay.has_value());
        auto st = stranger.relay_status();
        CO_ASSERT(st.size() == 1);
        EXPECT_TRUE(st[0].up);
        EXPECT_TRUE(st[0].restricted);
        EXPECT_EQ(st[0].error, "the relay refused this node: " + refusal);
        EXPECT_FALSE(listed.relay_status()[0].restricted);

        // The directory's key is carried...
        auto [dial, acc] =
            co_await (stranger.connect({dir.key(), {}, {}}, proto) && accept_one(dir));
        CO_ASSERT(dial && acc);
        EXPECT_TRUE(co_await echo_once(*dial, *acc, 20'000));
        // ...another key is answered "peer gone" at once, both ways.
        auto start = std::chrono::steady_clock::now();
        auto other = co_await stranger.connect({listed.key(), {}, {}}, proto);
        CO_ASSERT(!other);
        // The stranger learns that its own link is the one refused, and
        // nothing about the peer, which may well be there.
        EXPECT_EQ(other.error().message(), "could not connect to " + listed.key().short_str() +
                                               ": the relay refused this node: " + refusal);
        auto back = co_await listed.connect({stranger.key(), {}, {}}, proto);
        CO_ASSERT(!back);
        EXPECT_NE(back.error().message().find("is not connected to the relay"), std::string::npos)
            << back.error().message();
        EXPECT_EQ(back.error().message().find("refused"), std::string::npos)
            << "a listed node was refused nothing: " << back.error().message();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

        // Listed now: only the connection the predicate names is closed,
        // and it comes back admitted in full, as the home relay.
        stranger_listed = true;
        srv->close_restricted([&](const PeerKey& k) { return k == stranger_key.public_key(); });
        EXPECT_TRUE(co_await stranger.wait_online(5000ms));
        EXPECT_FALSE(stranger.relay_status()[0].restricted);
        EXPECT_EQ(stranger.own_addr().relay, std::optional<std::string>(url));
        auto [late, late_acc] =
            co_await (stranger.connect({listed.key(), {}, {}}, proto) && accept_one(listed));
        CO_ASSERT(late && late_acc);
        EXPECT_TRUE(co_await echo_once(*late, *late_acc, 20'000));
        co_await stranger.close();
        co_await listed.close();
        co_await dir.close();
    });
    srv->shutdown();
    std::lock_guard lk(m);
    EXPECT_EQ(std::count(gone.begin(), gone.end(), std::make_pair(stranger_key.public_key(), true)),
              1);
    EXPECT_EQ(std::count(gone.begin(), gone.end(), std::make_pair(dir_key.public_key(), false)), 1);
}

TEST(RelayEndpoint, NamespacesWithoutARouteMeetThroughTheRelay) {
    // A and B each have a link to R only, and R does not forward, so A and
    // B have no route to each other; the relay runs in R.
    test::NetLab ns({"r", "a", "b"}, false);
    if (!ns.ok())
        GTEST_SKIP() << ns.why();
    on_timeout = [&] { ns.remove(); };
    const auto t = ns.tag();
    const auto r = ns.ns("r"), a_ns = ns.ns("a"), b_ns = ns.ns("b");
    if (!ns.run({
            "ip link add va" + t + " type veth peer name ra" + t,
            "ip link add vb" + t + " type veth peer name rb" + t,
            "ip link set va" + t + " netns " + a_ns,
            "ip link set ra" + t + " netns " + r,
            "ip link set vb" + t + " netns " + b_ns,
            "ip link set rb" + t + " netns " + r,
            "ip -n " + a_ns + " addr add 10.77.1.2/24 dev va" + t,
            "ip -n " + r + " addr add 10.77.1.1/24 dev ra" + t,
            "ip -n " + b_ns + " addr add 10.77.2.2/24 dev vb" + t,
            "ip -n " + r + " addr add 10.77.2.1/24 dev rb" + t,
            "ip -n " + a_ns + " link set va" + t + " up",
            "ip -n " + r + " link set ra" + t + " up",
            "ip -n " + b_ns + " link set vb" + t + " up",
            "ip -n " + r + " link set rb" + t + " up",
            "ip netns exec " + r + " sysctl -q -w net.ipv4.ip_forward=0",
        }))
        GTEST_SKIP() << ns.why();
    RelayServer srv;
    ns.in("r", [&] {
        auto fd = listen_tcp(SocketAddr::v4({0, 0, 0, 0}, 0));
        ASSERT_TRUE(fd) << fd.error().full();
        RelayServerConfig c;
        c.http_fd = *fd;
        auto s = RelayServer::start(std::move(c));
        ASSERT_TRUE(s) << s.error().full();
        srv = *s;
    });
    ASSERT_TRUE(srv.http_addr());
    auto port = std::to_string(srv.http_addr()->port());
    Endpoint a, b;
    auto make = [&](const std::string& relay) {
        EndpointConfig c;
        c.alpns = {proto};
        c.bind = {SocketAddr::v4({0, 0, 0, 0}, 0)};
        c.relays = {relay};
        auto ep = Endpoint::bind(std::move(c));
        EXPECT_TRUE(ep) << ep.error().full();
        return *ep;
    };
    ns.in("a", [&] { a = make("http://10.77.1.1:" + port); });
    ns.in("b", [&] { b = make("http://10.77.2.1:" + port); });
    run([&]() -> Task<void> {
        CO_ASSERT(co_await a.wait_online(5000ms));
        CO_ASSERT(co_await b.wait_online(5000ms));
        // B's full address: its direct addresses are unreachable from A.
        auto to = b.node_addr();
        auto [dial, acc] = co_await (a.connect(to, proto) && accept_one(b));
        CO_ASSERT(dial && acc);
        EXPECT_FALSE(dial->paths()[0].is_direct());
        EXPECT_FALSE(acc->paths()[0].is_direct());
        EXPECT_TRUE(co_await echo_once(*dial, *acc, 100'000));
        co_await a.close();
        co_await b.close();
    });
    srv.shutdown();
    on_timeout = nullptr;
}

}  // namespace
