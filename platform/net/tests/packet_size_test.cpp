// The packet size a connection settles on: the search's rules as values, and
// real QUIC on loopback, where the path carries any size, or only up to what
// a test path lets through, and between namespaces over an Ethernet-sized
// route.
#include "co_test.hpp"
#include "endpoint.hpp"
#include "endpoint_testing.hpp"
#include "netns.hpp"
#include "quic.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

using namespace pt_net;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using pt_net::test::accept_one;
using quic::SizeSearch;

namespace {

constexpr quic::Timestamp sec = SizeSearch::second;
constexpr quic::PathIds path_a{0, 1}, path_b{0, 2};

// Probes each size in turn on `s` and answers it as `pass` says; returns
// how many probes went out.
int climb(SizeSearch& s, quic::Timestamp& ts, const std::function<bool(std::size_t)>& pass) {
    int probes = 0;
    std::uint64_t end = 0;
    while (std::size_t size = s.probe_size(ts)) {
        ++probes;
        end += size;
        s.probe_sent(4, end, size, ts);
        ts += sec / 100;
        if (pass(size))
            s.probe_answered(quic::never, ts);
        else
            s.on_congestion(ts, ts);  // the probe was declared lost
    }
    return probes;
}

}  // namespace

TEST(PacketSize, SearchClimbsToWhatPassesAndStops) {
    struct Case {
        std::size_t carried;  // the largest datagram the path carries
        std::size_t settled;
    };
    const Case cases[] = {{1300, SizeSearch::base},
                          {1430, 1406},
                          {1500, 1452},
                          {9000, 8952},
                          {65535, SizeSearch::top}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.carried);
        SizeSearch s;
        quic::Timestamp ts = sec;
        s.on_path(path_a, ts);
        EXPECT_EQ(s.size(), SizeSearch::base);
        climb(s, ts, [&](std::size_t n) { return n <= c.carried; });
        EXPECT_EQ(s.size(), c.settled);
        EXPECT_FALSE(s.probing());
        // A failed size waits its time before it is tried again.
        bool failed = c.settled != SizeSearch::top;
        EXPECT_EQ(s.probe_size(ts + SizeSearch::retry_after - 1), 0u);
        EXPECT_EQ(s.probe_size(ts + SizeSearch::retry_after) != 0, failed);
    }
}

TEST(PacketSize, ProbeFailsOnAnyLossOrTimeoutWhileItIsOut) {
    // The probe's data acknowledged after a congestion event that began
    // after it left: what came back may be its data sent again.
    {
        SizeSearch s;
        s.on_path(path_a, sec);
        s.probe_sent(0, 1406, 1406, 2 * sec);
        s.probe_answered(2 * sec + 5, 3 * sec);
        EXPECT_EQ(s.size(), SizeSearch::base);
        EXPECT_FALSE(s.probing());
    }
    // A congestion event from before the probe left says nothing about it.
    {
        SizeSearch s;
        s.on_path(path_a, sec);
        s.probe_sent(0, 1406, 1406, 2 * sec);
        s.on_congestion(2 * sec - 1, 2 * sec + 1);
        EXPECT_TRUE(s.probing());
        s.probe_answered(2 * sec - 1, 3 * sec);
        EXPECT_EQ(s.size(), 1406u);
    }
    // A loss-recovery timeout while it is out. The loss may have been
    // another packet's: the size is probed again, and fails after
    // max_probes losses in a row.
    {
        SizeSearch s;
        s.on_path(path_a, sec);
        for (std::size_t i = 0; i < SizeSearch::max_probes; ++i) {
            ASSERT_EQ(s.probe_size(2 * sec + i), 1406u) << i;
            s.probe_sent(0, 1406 * (i + 1), 1406, 2 * sec + i);
            s.on_timeout(1, 2 * sec + i);
            EXPECT_FALSE(s.probing());
            EXPECT_EQ(s.size(), SizeSearch::base);
        }
        EXPECT_EQ(s.probe_size(3 * sec), 0u);
    }
    // The socket refused it: failed at once.
    {
        SizeSearch s;
        s.on_path(path_a, sec);
        s.probe_sent(0, 1406, 1406, 2 * sec);
        s.too_big(1406, 2 * sec);
        EXPECT_FALSE(s.probing());
        EXPECT_EQ(s.size(), SizeSearch::base);
        EXPECT_EQ(s.probe_size(2 * sec), 0u);
    }
    // Acknowledged data of another stream, or short of the probe's end.
    {
        SizeSearch s;
        s.on_path(path_a, sec);
        s.probe_sent(8, 5000, 1406, 2 * sec);
        EXPECT_FALSE(s.covers_probe(4, 9000));
        EXPECT_FALSE(s.covers_probe(8, 4999));
        EXPECT_TRUE(s.covers_probe(8, 5000));
    }
    // Nobody answered (its stream was reset): no verdict, the size is
    // tried again.
    {
        SizeSearch s;
        s.on_path(path_a, sec);
        s.probe_sent(8, 5000, 1406, 2 * sec);
        s.expire(2 * sec + SizeSearch::probe_life - 1);
        EXPECT_TRUE(s.probing());
        s.expire(2 * sec + SizeSearch::probe_life);
        EXPECT_FALSE(s.probing());
        EXPECT_EQ(s.probe_size(2 * sec + SizeSearch::probe_life), 1406u);
    }
}

TEST(PacketSize, NewPathOrBlackHoleFallsBackToBase) {
    SizeSearch s;
    quic::Timestamp ts = sec;
    s.on_path(path_a, ts);
    climb(s, ts, [](std::size_t) { return true; });
    ASSERT_EQ(s.size(), SizeSearch::top);

    // The same path again changes nothing; another starts over.
    s.on_path(path_a, ts);
    EXPECT_EQ(s.size(), SizeSearch::top);
    s.on_path(path_b, ts);
    EXPECT_EQ(s.size(), SizeSearch::base);
    EXPECT_EQ(s.probe_size(ts), SizeSearch::sizes[0]);
    climb(s, ts, [](std::size_t) { return true; });

    // One timeout is not enough; two in a row on a size above base are a
    // black hole, and the search starts over later.
    s.on_timeout(1, ts);
    EXPECT_EQ(s.size(), SizeSearch::top);
    s.on_timeout(SizeSearch::black_hole_ptos, ts);
    EXPECT_EQ(s.size(), SizeSearch::base);
    EXPECT_EQ(s.probe_size(ts), 0u);
    EXPECT_EQ(s.probe_size(ts + SizeSearch::restart_after), SizeSearch::sizes[0]);

    // The socket refusing a size that had passed: the path got smaller.
    ts += SizeSearch::restart_after;
    climb(s, ts, [](std::size_t) { return true; });
    s.too_big(SizeSearch::base, ts);  // base always passes: ignored
    EXPECT_EQ(s.size(), SizeSearch::top);
    s.too_big(8952, ts);
    EXPECT_EQ(s.size(), SizeSearch::base);
    climb(s, ts, [](std::size_t n) { return n < 8952; });
    EXPECT_EQ(s.size(), 1452u);
}

TEST(PacketSize, RouteMtuSetsTheLargestSizeAndTheSearchStopsThere) {
    struct Case {
        std::size_t mtu;
        std::size_t v4, v6;
    };
    const Case cases[] = {{0, SizeSearch::base, SizeSearch::base},
                          {1280, SizeSearch::base, SizeSearch::base},
                          {1500, 1452, 1452},
                          {9000, 8952, 8952},
                          {65536, SizeSearch::top, SizeSearch::top}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mtu);
        EXPECT_EQ(SizeSearch::for_route(c.mtu, false), c.v4);
        EXPECT_EQ(SizeSearch::for_route(c.mtu, true), c.v6);
        // On a path that carries anything, the search still stops at the
        // route's size.
        SizeSearch s(SizeSearch::for_route(c.mtu, false));
        quic::Timestamp ts = sec;
        s.on_path(path_a, ts);
        climb(s, ts, [](std::size_t) { return true; });
        EXPECT_EQ(s.size(), c.v4);
        EXPECT_EQ(s.probe_size(ts + SizeSearch::retry_after), 0u);
    }
    // A cap between sizes rounds down.
    EXPECT_EQ(SizeSearch(1451).largest(), 1406u);
    EXPECT_EQ(SizeSearch(100'000).largest(), SizeSearch::top);
}

namespace {

const std::string proto = "plumtrove/1";

Endpoint bind(SocketAddr at = SocketAddr::v4({127, 0, 0, 1}, 0)) {
    EndpointConfig c;
    c.alpns = {proto};
    c.transport = node_transport_config();
    c.bind = {at};
    auto ep = Endpoint::bind(std::move(c));
    EXPECT_TRUE(ep) << ep.error().full();
    return *ep;
}

std::vector<std::uint8_t> pattern(std::size_t n, unsigned seed) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<std::uint8_t>(i * 31 + (i >> 12) + seed);
    return v;
}

Task<void> echo_side(Connection c, std::vector<std::uint8_t> expect,
                     std::vector<std::uint8_t> reply) {
    auto bi = co_await c.accept_bi();
    CO_ASSERT(bi);
    auto got = co_await bi->second.read_to_end(expect.size());
    CO_ASSERT(got);
    EXPECT_TRUE(*got == expect);
    EXPECT_TRUE(co_await bi->first.write_all(reply));
    EXPECT_TRUE(bi->first.finish());
}

Task<void> dial_side(Connection c, std::vector<std::uint8_t> data,
                     std::vector<std::uint8_t> expect) {
    auto bi = co_await c.open_bi();
    CO_ASSERT(bi);
    EXPECT_TRUE(co_await bi->first.write_all(data));
    EXPECT_TRUE(bi->first.finish());
    auto got = co_await bi->second.read_to_end(expect.size());
    CO_ASSERT(got);
    EXPECT_TRUE(*got == expect);
}

// What an exchange left each side of the connection with.
struct Exchanged {
    std::size_t size[2] = {0, 0};  // the packet size settled on
    PacketLimits limits[2];
};

// Sends `n` bytes each way over a two-way stream from `a` to `b`, and
// checks every byte; then 1 MiB more each way, a stream at a time, until
// both sides' packet size is `want` (0: no more) or kMoreRounds have gone:
// on a busy machine the climb can take longer than the first exchange.
constexpr int kMoreRounds = 64;
Task<void> exchange_body(Endpoint& a, Endpoint& b, std::size_t n, std::size_t want,
                         Exchanged* out) {
    auto dial = a.connect(NodeAddr{b.key(), b.bound_sockets(), {}}, proto);
    auto [dialled, accepted] = co_await (std::move(dial) && accept_one(b));
    CO_ASSERT(dialled && accepted);
    auto there = pattern(n, 1), back = pattern(n, 2);
    co_await (echo_side(*accepted, there, back) && dial_side(*dialled, there, back));
    const auto settled = [&] {
        return test_packet_size(*dialled) == want && test_packet_size(*accepted) == want;
    };
    for (int round = 0; want && round < kMoreRounds && !settled(); ++round) {
        auto more = pattern(1 << 20, 3), reply = pattern(1 << 20, 4);
        co_await (echo_side(*accepted, more, reply) && dial_side(*dialled, more, reply));
    }
    *out = {{test_packet_size(*dialled), test_packet_size(*accepted)},
            {test_packet_limits(*dialled), test_packet_limits(*accepted)}};
}

Exchanged exchange_between(Endpoint& a, Endpoint& b, std::size_t n, std::size_t want,
                           const std::function<void()>& on_timeout = {}) {
    Exchanged out;
    // The endpoints are closed in the body, however it ends: their waiters
    // belong to its executor.
    auto body = [&]() -> Task<void> {
        co_await exchange_body(a, b, n, want, &out);
        co_await a.close();
        co_await b.close();
    };
    test::run_body(body, 30s, on_timeout);
    return out;
}

// The same between two fresh endpoints on loopback, whose sends drop
// datagrams above `carried` (0: none) and whose routes have `route_mtu` (0:
// the real one).
Exchanged exchange(std::size_t carried, std::size_t n, std::size_t want,
                   std::size_t route_mtu = 0) {
    Endpoint a = bind(), b = bind();
    for (auto* ep : {&a, &b}) {
        test_drop_datagrams_over(*ep, carried);
        test_route_mtu(*ep, route_mtu);
    }
    return exchange_between(a, b, n, want);
}

}  // namespace

TEST(PacketSize, LoopbackSettlesOnLargePacketsAndMovesData) {
    auto x = exchange(0, 8 << 20, SizeSearch::top);
    for (int side = 0; side < 2; ++side) {
        SCOPED_TRACE(side);
        EXPECT_EQ(x.size[side], SizeSearch::top);
        EXPECT_EQ(x.limits[side].search, SizeSearch::top);
        EXPECT_EQ(x.limits[side].configured, SizeSearch::top);
    }
}

TEST(PacketSize, EthernetSizedRouteKeepsToItsSizeThoughThePathCarriesMore) {
    // The path carries anything, but the route says 1,500: no packet and no
    // congestion window larger than on an ordinary internet path.
    auto x = exchange(0, 8 << 20, 1452, 1500);
    for (int side = 0; side < 2; ++side) {
        SCOPED_TRACE(side);
        EXPECT_EQ(x.size[side], 1452u);
        EXPECT_EQ(x.limits[side].search, 1452u);
        EXPECT_LE(x.limits[side].configured, 1452u);
    }
}

TEST(PacketSize, RealEthernetRouteKeepsToItsSize) {
    // Two namespaces joined by a veth pair of the usual 1,500 bytes: the
    // connection asks the kernel's route, not a test hook.
    test::NetLab ns({"a", "b"}, false);
    if (!ns.ok())
        GTEST_SKIP() << ns.why();
    const auto t = ns.tag();
    const auto a_ns = ns.ns("a"), b_ns = ns.ns("b");
    if (!ns.run({
            "ip link add va" + t + " type veth peer name vb" + t,
            "ip link set va" + t + " netns " + a_ns,
            "ip link set vb" + t + " netns " + b_ns,
            "ip -n " + a_ns + " link set va" + t + " mtu 1500 up",
            "ip -n " + b_ns + " link set vb" + t + " mtu 1500 up",
            "ip -n " + a_ns + " addr add 10.77.3.1/24 dev va" + t,
            "ip -n " + b_ns + " addr add 10.77.3.2/24 dev vb" + t,
        }))
        GTEST_SKIP() << ns.why();
    Endpoint a, b;
    ns.in("a", [&] { a = bind(SocketAddr::v4({10, 77, 3, 1}, 0)); });
    ns.in("b", [&] { b = bind(SocketAddr::v4({10, 77, 3, 2}, 0)); });
    auto x = exchange_between(a, b, 4 << 20, 1452, [&] { ns.remove(); });
    for (int side = 0; side < 2; ++side) {
        SCOPED_TRACE(side);
        EXPECT_EQ(x.size[side], 1452u);
        EXPECT_EQ(x.limits[side].search, 1452u);
        EXPECT_LE(x.limits[side].configured, 1452u);
    }
}

TEST(PacketSize, PathThatDropsLargeDatagramsKeepsWorkingAtWhatPasses) {
    struct Case {
        std::size_t carried;
        std::size_t settled;
    };
    for (const auto& c : {Case{1250, SizeSearch::base}, Case{1500, 1452}}) {
        SCOPED_TRACE(c.carried);
        auto x = exchange(c.carried, 8 << 20, c.settled);
        EXPECT_EQ(x.size[0], c.settled);
        EXPECT_EQ(x.size[1], c.settled);
    }
}
