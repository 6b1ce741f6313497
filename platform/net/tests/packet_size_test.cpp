// The packet size a connection settles on: the search's rules as values, and
// real QUIC on loopback, where the path carries any size, or only up to what
// a test path lets through.
#include "co_test.hpp"
#include "endpoint.hpp"
#include "endpoint_testing.hpp"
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

namespace {

const std::string proto = "plumtrove/1";

Endpoint bind() {
    EndpointConfig c;
    c.alpns = {proto};
    c.transport = node_transport_config();
    c.bind = {SocketAddr::v4({127, 0, 0, 1}, 0)};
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

// Sends `n` bytes each way over one two-way stream between two fresh
// endpoints, whose sends drop datagrams above `carried` (0: none), and
// checks every byte; the packet size each side settled on goes to `sizes`.
Task<void> exchange_body(std::size_t carried, std::size_t n,
                         std::pair<std::size_t, std::size_t>* sizes) {
    Endpoint a = bind(), b = bind();
    test_drop_datagrams_over(a, carried);
    test_drop_datagrams_over(b, carried);
    auto dial = a.connect(NodeAddr{b.key(), b.bound_sockets(), {}}, proto);
    auto [dialled, accepted] = co_await (std::move(dial) && accept_one(b));
    CO_ASSERT(dialled && accepted);
    auto there = pattern(n, 1), back = pattern(n, 2);
    co_await (echo_side(*accepted, there, back) && dial_side(*dialled, there, back));
    *sizes = {test_packet_size(*dialled), test_packet_size(*accepted)};
}

std::pair<std::size_t, std::size_t> exchange(std::size_t carried, std::size_t n) {
    std::pair<std::size_t, std::size_t> sizes{0, 0};
    test::run_body([&] { return exchange_body(carried, n, &sizes); }, 30s);
    return sizes;
}

}  // namespace

TEST(PacketSize, LoopbackSettlesOnLargePacketsAndMovesData) {
    auto [a, b] = exchange(0, 8 << 20);
    EXPECT_EQ(a, SizeSearch::top);
    EXPECT_EQ(b, SizeSearch::top);
}

TEST(PacketSize, PathThatDropsLargeDatagramsKeepsWorkingAtWhatPasses) {
    struct Case {
        std::size_t carried;
        std::size_t settled;
    };
    for (const auto& c : {Case{1250, SizeSearch::base}, Case{1500, 1452}}) {
        SCOPED_TRACE(c.carried);
        auto [a, b] = exchange(c.carried, 8 << 20);
        EXPECT_EQ(a, c.settled);
        EXPECT_EQ(b, c.settled);
    }
}
