// Paths on loopback: racing dials, and relayed connections that move to a
// direct path (the direct path blocked and unblocked by the test hook) and
// back to the relay.
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "co_test.hpp"
#include "endpoint.hpp"

using namespace pt_net;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using pt_net::test::accept_one;
using pt_net::test::Relay;
using pt_net::test::wait_until;

namespace {

const std::string proto = "plumtrove/1";

template <typename F>
void run(F body, std::chrono::seconds limit = 30s) {
    test::run_body(std::move(body), limit);
}

Endpoint bind(std::vector<std::string> relays = {},
              TransportConfig transport = node_transport_config()) {
    EndpointConfig c;
    c.alpns = {proto};
    c.transport = transport;
    c.bind = {SocketAddr::v4({127, 0, 0, 1}, 0)};
    c.relays = std::move(relays);
    auto ep = Endpoint::bind(std::move(c));
    EXPECT_TRUE(ep) << ep.error().full();
    return *ep;
}

// A loopback port nothing listens on.
SocketAddr dead_addr() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    auto a = SocketAddr::v4({127, 0, 0, 1}, 0);
    sockaddr_storage ss;
    auto len = a.to_sockaddr(ss);
    ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len);
    socklen_t sl = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl);
    ::close(fd);
    return *SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
}

bool selected_direct(const Connection& c) {
    auto p = c.paths();
    return !p.empty() && p[0].selected && p[0].is_direct();
}

// Waits until `c`'s selected path is direct (or relayed when `direct` is
// false), through its path-change events; false after `limit`.
Task<bool> path_becomes(Connection c, bool direct, std::chrono::milliseconds limit) {
    auto ex = co_await asio::this_coro::executor;
    auto deadline = std::chrono::steady_clock::now() + limit;
    auto known = c.paths();
    while (known.empty() || known[0].is_direct() != direct) {
        asio::steady_timer t(ex, deadline);
        auto r = co_await (c.path_change(known) || t.async_wait(asio::use_awaitable));
        if (r.index() != 0 || !std::get<0>(r))
            co_return false;
        known = *std::get<0>(r);
    }
    co_return true;
}

}  // namespace

TEST(DirectPaths, DeadAddressDoesNotHoldUpALiveOne) {
    run([]() -> Task<void> {
        auto a = bind(), b = bind();
        auto live = b.bound_sockets()[0];
        // No IPv6 socket here: the IPv6 address is passed over; the dead
        // one goes first, the live one 250 ms later.
        NodeAddr to{b.key(), {*SocketAddr::parse("[::1]:9"), dead_addr(), live}, {}};
        auto t0 = std::chrono::steady_clock::now();
        auto [dial, acc] = co_await (a.connect(to, proto) && accept_one(b));
        auto took = std::chrono::steady_clock::now() - t0;
        CO_ASSERT(dial && acc);
        // The handshake time-out is 15 s; the dial did not wait for it.
        EXPECT_LT(took, 5s);
        EXPECT_EQ(dial->paths()[0].remote, live);
        co_await a.close();
        co_await b.close();
    });
}

TEST(DirectPaths, RacingDirectAndRelayLeavesOneConnection) {
    Relay r;
    r.start();
    run([&]() -> Task<void> {
        auto a = bind({r.url}), b = bind({r.url});
        CO_ASSERT(co_await a.wait_online(5000ms) && co_await b.wait_online(5000ms));
        // b lets both attempts (the direct one, then the relayed one after
        // its head start) wait at its door, then takes both in at once: the
        // dialler completes one handshake and closes the other first.
        auto both = [&]() -> Task<std::pair<int, bool>> {
            auto in1 = co_await b.accept();
            auto in2 = co_await b.accept();
            if (!in1 || !in2)
                co_return std::pair{-1, false};
            bool relayed_second = in2->relay_url().has_value() && !in1->relay_url().has_value();
            auto [c1, c2] = co_await (in1->accept() && in2->accept());
            co_return std::pair{int(c1.has_value()) + int(c2.has_value()), relayed_second};
        };
        auto [dial, got] = co_await (a.connect(b.node_addr(), proto) && both());
        CO_ASSERT(dial);
        EXPECT_EQ(got.first, 1);
        EXPECT_TRUE(got.second);
        EXPECT_FALSE(dial->close_reason());
        co_await a.close();
        co_await b.close();
    });
}

TEST(DirectPaths, RelayedConnectionMovesToDirectWithoutLosingData) {
    Relay r;
    r.start();
    run([&]() -> Task<void> {
        auto a = bind({r.url}), b = bind({r.url});
        a.test_block_direct(true);
        b.test_block_direct(true);
        CO_ASSERT(co_await a.wait_online(5000ms) && co_await b.wait_online(5000ms));
        auto [dial, acc] = co_await (a.connect(b.node_addr(), proto) && accept_one(b));
        CO_ASSERT(dial && acc);
        EXPECT_FALSE(selected_direct(*dial));
        EXPECT_FALSE(selected_direct(*acc));

        // 24 MiB on one stream; the direct path opens after 2 MiB arrived,
        // and the writer holds its second half back until the dialler has
        // moved, so data is in flight on both sides of the move.
        constexpr std::size_t total = 24 << 20, block = 256 << 10;
        std::vector<std::uint8_t> sent_sum(32), got_sum(32);
        auto writer = [&]() -> Task<bool> {
            auto s = co_await dial->open_uni();
            if (!s)
                co_return false;
            crypto_generichash_state h;
            crypto_generichash_init(&h, nullptr, 0, 32);
            std::vector<std::uint8_t> buf(block);
            for (std::size_t off = 0; off < total; off += block) {
                if (off == total / 2 &&
                    !co_await wait_until([&] { return selected_direct(*dial); }, 10000ms))
                    co_return false;
                for (std::size_t i = 0; i < block; ++i)
                    buf[i] = static_cast<std::uint8_t>((off + i) * 131 + (off >> 20));
                crypto_generichash_update(&h, buf.data(), buf.size());
                if (!co_await s->write_all(buf))
                    co_return false;
            }
            crypto_generichash_final(&h, sent_sum.data(), 32);
            (void)s->finish();
            co_return (co_await s->stopped()).has_value();
        };
        auto reader = [&]() -> Task<std::size_t> {
            // The first stream the application sees is the writer's: the
            // endpoints' own candidate streams never show up here.
            auto s = co_await acc->accept_uni();
            if (!s)
                co_return 0;
            crypto_generichash_state h;
            crypto_generichash_init(&h, nullptr, 0, 32);
            std::vector<std::uint8_t> buf(64 << 10);
            std::size_t got = 0;
            bool opened = false;
            for (;;) {
                auto n = co_await s->read(buf);
                if (!n || *n == 0)
                    break;
                crypto_generichash_update(&h, buf.data(), *n);
                got += *n;
                if (!opened && got >= (2 << 20)) {
                    opened = true;
                    a.test_block_direct(false);
                    b.test_block_direct(false);
                }
            }
            crypto_generichash_final(&h, got_sum.data(), 32);
            co_return got;
        };
        auto [ok, got, moved] =
            co_await (writer() && reader() && path_becomes(*acc, true, 10000ms));
        EXPECT_TRUE(ok);
        EXPECT_EQ(got, total);
        EXPECT_EQ(sent_sum, got_sum);
        EXPECT_TRUE(moved);  // the acceptor followed
        auto dp = dial->paths();
        CO_ASSERT(dp.size() == 2);
        EXPECT_TRUE(dp[0].selected && dp[0].is_direct() && dp[0].rtt);
        EXPECT_EQ(dp[0].remote, b.bound_sockets()[0]);
        EXPECT_TRUE(!dp[1].selected && dp[1].relay == r.url);  // the fallback
        EXPECT_EQ(a.test_path_counters().moves, 1u);
        EXPECT_EQ(b.test_path_counters().moves, 1u);

        // Nothing goes through the relay any more.
        auto relay_before =
            a.test_path_counters().relay_bytes_sent + b.test_path_counters().relay_bytes_sent;
        std::vector<std::uint8_t> more(4 << 20, 7);
        auto send_more = [&]() -> Task<bool> {
            auto s = co_await dial->open_uni();
            co_return s&& co_await s->write_all(more) && s->finish();
        };
        auto recv_more = [&]() -> Task<std::size_t> {
            auto s = co_await acc->accept_uni();
            if (!s)
                co_return 0;
            auto all = co_await s->read_to_end(8 << 20);
            co_return all ? all->size() : 0;
        };
        auto [sent_ok, n] = co_await (send_more() && recv_more());
        EXPECT_TRUE(sent_ok);
        EXPECT_EQ(n, more.size());
        EXPECT_EQ(a.test_path_counters().relay_bytes_sent + b.test_path_counters().relay_bytes_sent,
                  relay_before);
        co_await a.close();
        co_await b.close();
    });
}

TEST(DirectPaths, FallsBackToTheRelayWhenTheDirectPathStopsAnswering) {
    Relay r;
    r.start();
    run([&]() -> Task<void> {
        auto a = bind({r.url}), b = bind({r.url});
        CO_ASSERT(co_await a.wait_online(5000ms) && co_await b.wait_online(5000ms));
        NodeAddr by_key{b.key(), {}, {}};
        auto [dial, acc] = co_await (a.connect(by_key, proto) && accept_one(b));
        CO_ASSERT(dial && acc);
        auto [d1, a1] =
            co_await (path_becomes(*dial, true, 10000ms) && path_becomes(*acc, true, 10000ms));
        CO_ASSERT(d1 && a1);

        // The dialler sends, finds no answer on the direct path and goes
        // back to the relay; the answer comes back that way too. (One round
        // trip on the direct path first: the acceptor's QUIC has then checked
        // it, and does not fall back by itself.)
        std::vector<std::uint8_t> req(1000, 1);
        auto ask = [&]() -> Task<bool> {
            auto s = co_await dial->open_bi();
            if (!s || !co_await s->first.write_all(req) || !s->first.finish())
                co_return false;
            auto back = co_await s->second.read_to_end(1 << 20);
            co_return back&&* back == req;
        };
        auto answer = [&]() -> Task<bool> {
            auto s = co_await acc->accept_bi();
            if (!s)
                co_return false;
            auto got = co_await s->second.read_to_end(1 << 20);
            co_return got&& co_await s->first.write_all(*got) && s->first.finish();
        };
        auto [asked0, answered0] = co_await (ask() && answer());
        CO_ASSERT(asked0 && answered0 && selected_direct(*acc));
        a.test_block_direct(true);
        b.test_block_direct(true);
        req.assign(100'000, 2);
        auto [asked, answered, back] =
            co_await (ask() && answer() && path_becomes(*acc, false, 15000ms));
        EXPECT_TRUE(asked && answered && back);
        EXPECT_FALSE(selected_direct(*dial));
        EXPECT_EQ(a.test_path_counters().fallbacks, 1u);
        EXPECT_FALSE(dial->close_reason());
        co_await a.close();
        co_await b.close();
    });
}

TEST(DirectPaths, StreamsThatOnlyStartLikeAnOfferReachTheApplication) {
    Relay r;
    r.start();
    run([&]() -> Task<void> {
        // Two one-way streams at a time: the candidate offers take one each
        // for a moment and must give it back, or the second stream below
        // would never open.
        auto t = node_transport_config();
        t.max_streams_uni = 2;
        auto a = bind({r.url}, t), b = bind({r.url}, t);
        CO_ASSERT(co_await a.wait_online(5000ms) && co_await b.wait_online(5000ms));
        auto [dial, acc] = co_await (a.connect({b.key(), {}, {}}, proto) && accept_one(b));
        CO_ASSERT(dial && acc);
        // The first three bytes of the offer's magic, then something else,
        // in two writes; and a stream of just those three bytes.
        std::vector<std::uint8_t> head = {0xff, 'p', 't'};
        std::vector<std::uint8_t> rest = {'!', 1, 2, 3};
        auto send = [&]() -> Task<bool> {
            auto s1 = co_await dial->open_uni();
            if (!s1 || !co_await s1->write_all(head))
                co_return false;
            auto s2 = co_await dial->open_uni();
            if (!s2 || !co_await s2->write_all(head) || !s2->finish())
                co_return false;
            co_return co_await s1->write_all(rest) && s1->finish();
        };
        auto recv = [&]() -> Task<std::vector<std::vector<std::uint8_t>>> {
            std::vector<std::vector<std::uint8_t>> out;
            for (int i = 0; i < 2; ++i) {
                auto s = co_await acc->accept_uni();
                if (!s)
                    break;
                auto all = co_await s->read_to_end(1024);
                if (all)
                    out.push_back(*all);
            }
            co_return out;
        };
        auto both = co_await ((send() && recv()) || test::sleep(10s));
        CO_ASSERT(both.index() == 0);
        auto [sent, got] = std::get<0>(both);
        EXPECT_TRUE(a.test_path_counters().offers_sent >= 1);
        EXPECT_TRUE(sent);
        auto whole = head;
        whole.insert(whole.end(), rest.begin(), rest.end());
        CO_ASSERT(got.size() == 2);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got[0], head);
        EXPECT_EQ(got[1], whole);
        co_await a.close();
        co_await b.close();
    });
}
