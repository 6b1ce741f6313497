// Conformance of the endpoint on loopback: real QUIC between two endpoints.
#include "endpoint.hpp"
#include "co_test.hpp"
#include "endpoint_internal.hpp"
#include "endpoint_testing.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using namespace pt_net;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using pt_net::test::accept_one;
using namespace asio::experimental::awaitable_operators;

namespace {

const std::string proto = "plumtrove/1";

EndpointConfig config(TransportConfig t = node_transport_config()) {
    EndpointConfig c;
    c.alpns = {proto};
    c.transport = t;
    c.bind = {SocketAddr::v4({127, 0, 0, 1}, 0)};
    return c;
}

Endpoint bind(EndpointConfig c = config()) {
    auto ep = Endpoint::bind(std::move(c));
    EXPECT_TRUE(ep) << ep.error().full();
    return *ep;
}

NodeAddr addr_of(const Endpoint& ep) {
    return NodeAddr{ep.key(), ep.bound_sockets(), {}};
}

template <typename F>
void run(F body, std::chrono::seconds limit = 20s) {
    test::run_body(std::move(body), limit);
}

Task<void> sleep(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

struct Pair {
    Endpoint a, b;
    Connection ab, ba;  // a's handle to b, b's handle to a
};

Task<Pair> connected(TransportConfig t = node_transport_config()) {
    Pair p{bind(config(t)), bind(config(t)), {}, {}};
    auto [dial, acc] = co_await (p.a.connect(addr_of(p.b), proto) && accept_one(p.b));
    EXPECT_TRUE(dial) << dial.error().full();
    EXPECT_TRUE(acc) << acc.error().full();
    p.ab = *dial;
    p.ba = *acc;
    co_return p;
}

// A one-way stream from a to b whose first byte b has read already.
Task<std::optional<std::pair<SendStream, RecvStream>>> stream_under_way(Pair& p) {
    auto s = co_await p.ab.open_uni();
    if (!s)
        co_return std::nullopt;
    std::uint8_t first[] = {9};
    if (!co_await s->write_all(first))
        co_return std::nullopt;
    auto r = co_await p.ba.accept_uni();
    if (!r)
        co_return std::nullopt;
    std::uint8_t one[1];
    if (!co_await r->read_exact(one) || one[0] != 9)
        co_return std::nullopt;
    co_return std::pair(std::move(*s), std::move(*r));
}

std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<std::uint8_t>(i * 31 + (i >> 12));
    return v;
}

}  // namespace

TEST(Endpoint, HandshakeTable) {
    struct Case {
        const char* name;
        TestMisbehave dialer = TestMisbehave::none;
        bool wrong_key = false;
        std::string alpn = proto;
        bool ok = false;
        const char* acceptor_error = "";  // part of the acceptor's failure text
    };
    const Case cases[] = {
        {.name = "right key", .ok = true},
        {.name = "wrong key", .wrong_key = true},
        {.name = "wrong protocol name", .alpn = "other/1"},
        {.name = "no client certificate", .dialer = TestMisbehave::no_certificate},
        {.name = "forged small-order key",
         .dialer = TestMisbehave::small_order_forgery,
         .acceptor_error = "is not a valid Ed25519 key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run([&]() -> Task<void> {
            auto dc = config();
            dc.misbehave = c.dialer;
            auto dialer = bind(dc);
            auto acceptor = bind();
            auto target = addr_of(acceptor);
            if (c.wrong_key)
                target.key = SecretKey::generate().public_key();
            auto [dial, acc] = co_await (dialer.connect(target, c.alpn) && accept_one(acceptor));
            if (dial && !c.ok) {
                // In TLS 1.3 the dialer finishes before the acceptor has
                // checked its certificate: the refusal arrives as a close.
                auto r = co_await dial->closed();
                EXPECT_EQ(r.kind, CloseKind::transport_error) << r.text();
            } else {
                EXPECT_EQ(dial.has_value(), c.ok) << (dial ? "" : dial.error().full());
            }
            EXPECT_EQ(acc.has_value(), c.ok) << (acc ? "" : acc.error().full());
            if (c.ok && dial && acc) {
                EXPECT_EQ(dial->remote_key(), acceptor.key());
                EXPECT_EQ(acc->remote_key(), dialer.key());
                EXPECT_EQ(dial->alpn(), proto);
            }
            if (!acc && *c.acceptor_error) {
                EXPECT_NE(acc.error().full().find(c.acceptor_error), std::string::npos)
                    << acc.error().full();
            }
            co_await dialer.close();
            co_await acceptor.close();
        });
    }
}

TEST(Endpoint, HandshakeTimesOut) {
    run([]() -> Task<void> {
        auto t = node_transport_config();
        t.handshake_timeout = 300ms;
        auto dialer = bind(config(t));
        // A bound endpoint that never accepts: its attempts just queue.
        auto silent = bind();
        auto r = co_await dialer.connect(addr_of(silent), proto);
        CO_ASSERT(!(r));
        EXPECT_NE(r.error().full().find("timed out"), std::string::npos) << r.error().full();
    });
}

TEST(Endpoint, CancelledConnectLeavesNothing) {
    run([]() -> Task<void> {
        auto dialer = bind();
        auto silent = bind();
        auto r = co_await (dialer.connect(addr_of(silent), proto) || sleep(100ms));
        EXPECT_EQ(r.index(), 1u);
        // The dial is gone: its attempt at the acceptor fails, and a fresh
        // dial still works.
        auto stale = co_await accept_one(silent);
        EXPECT_FALSE(stale);
        auto [dial, acc] = co_await (dialer.connect(addr_of(silent), proto) && accept_one(silent));
        EXPECT_TRUE(dial && acc);
    });
}

namespace {

// Wake-ups listed anywhere in the endpoint: its own, its connections' and
// their streams'.
std::size_t listed_waits(const Endpoint& ep) {
    const auto& e = pt_net::detail::EndpointAccess::state(ep);
    std::lock_guard lk(e->m);
    std::size_t n = e->waiters.size();
    for (const auto& c : e->conns) {
        n += c->waiters.size();
        for (const auto& [id, s] : c->streams)
            n += s->waiters.size();
    }
    return n;
}

// Runs `wait` on an io_context of its own, cancels it after 20 ms, and lets
// the io_context go.
template <typename F>
bool cancelled_elsewhere(F wait) {
    asio::io_context other;
    bool cancelled = false;
    auto body = [&]() -> Task<void> {
        auto r = co_await (wait() || sleep(20ms));
        cancelled = r.index() == 1;
    };
    asio::co_spawn(other, body(), asio::detached);
    other.run();
    return cancelled;
}

}  // namespace

// A cancelled wait takes its wake-up off the endpoint's lists. One left
// there was notified by the next wake-up of its list, after the executor it
// ran on had gone: a use after free, which the sanitizer build caught as a
// test's io_context ended before the node's endpoint.
TEST(Endpoint, CancelledWaitsLeaveNothingListed) {
    run([]() -> Task<void> {
        auto p = co_await connected();
        auto s = co_await stream_under_way(p);
        CO_ASSERT(s);
        auto silent = bind();
        std::uint8_t buf[8];
        EXPECT_EQ(listed_waits(p.a) + listed_waits(p.b), 0u);
        EXPECT_TRUE(cancelled_elsewhere([&] { return p.b.accept(); }));
        EXPECT_TRUE(cancelled_elsewhere([&] { return p.ba.accept_uni(); }));
        EXPECT_TRUE(cancelled_elsewhere([&] { return s->second.read(buf); }));
        EXPECT_TRUE(cancelled_elsewhere([&] { return p.a.connect(addr_of(silent), proto); }));
        EXPECT_EQ(listed_waits(p.b), 0u);
        EXPECT_EQ(listed_waits(p.a), 0u);
        // Each of those lists woken again: a dial, a stream and bytes.
        auto [dial, acc] = co_await (p.a.connect(addr_of(p.b), proto) && accept_one(p.b));
        EXPECT_TRUE(dial && acc);
        auto more = co_await p.ab.open_uni();
        CO_ASSERT(more);
        std::uint8_t byte[] = {7};
        EXPECT_TRUE(co_await more->write_all(byte));
        EXPECT_TRUE(co_await p.ba.accept_uni());
        EXPECT_TRUE(co_await s->first.write_all(byte));
        auto n = co_await s->second.read(buf);
        EXPECT_TRUE(n && *n == 1 && buf[0] == 7);
    });
}

TEST(Endpoint, EchoOverTwoWayAndOneWayStreams) {
    run([]() -> Task<void> {
        auto p = co_await connected();
        auto data = pattern(3 << 20);
        auto echo = [&]() -> Task<void> {
            auto bi = co_await p.ba.accept_bi();
            EXPECT_TRUE(bi);
            auto got = co_await bi->second.read_to_end(8 << 20);
            EXPECT_TRUE(got);
            EXPECT_TRUE(co_await bi->first.write_all(*got));
            EXPECT_TRUE(bi->first.finish());
            auto uni = co_await p.ba.accept_uni();
            EXPECT_TRUE(uni);
            auto u = co_await uni->read_to_end(1024);
            EXPECT_EQ(*u, std::vector<std::uint8_t>({1, 2, 3}));
        };
        auto client = [&]() -> Task<void> {
            auto bi = co_await p.ab.open_bi();
            EXPECT_TRUE(bi);
            EXPECT_TRUE(co_await bi->first.write_all(data));
            EXPECT_TRUE(bi->first.finish());
            std::vector<std::uint8_t> back(data.size());
            EXPECT_TRUE(co_await bi->second.read_exact(back));
            EXPECT_EQ(back, data);
            std::uint8_t extra[1];
            auto end = co_await bi->second.read_exact(extra);
            EXPECT_TRUE(!end && end.error().kind == StreamError::finished_early);
            auto uni = co_await p.ab.open_uni();
            std::uint8_t small[] = {1, 2, 3};
            EXPECT_TRUE(co_await uni->write_all(small));
            // Dropped without finish: finished for us.
        };
        co_await (echo() && client());
        auto paths = p.ab.paths();
        EXPECT_EQ(paths.size(), 1u);
        if (!paths.empty()) {
            EXPECT_TRUE(paths[0].selected && paths[0].is_direct());
            EXPECT_EQ(paths[0].remote, p.b.bound_sockets()[0]);
            EXPECT_TRUE(paths[0].rtt.has_value());
        }
    });
}

TEST(Endpoint, CloseCodeAndReasonArriveIntact) {
    run([]() -> Task<void> {
        auto p = co_await connected();
        EXPECT_FALSE(p.ab.close_reason());
        p.ab.close(7, "bye now");
        p.ab.close(8, "ignored");  // idempotent
        auto r = co_await p.ba.closed();
        EXPECT_EQ(r, (CloseReason{CloseKind::application_by_peer, 7, "bye now"}));
        EXPECT_EQ(r.text(), "closed by the peer (code 7: bye now)");
        EXPECT_EQ(p.ab.close_reason(), (CloseReason{CloseKind::local, 7, "bye now"}));
        auto s = co_await p.ab.open_uni();
        EXPECT_FALSE(s);
    });
}

TEST(Endpoint, EndpointCloseGivesPeersCodeZero) {
    run([]() -> Task<void> {
        auto p = co_await connected();
        co_await p.a.close();
        auto r = co_await p.ba.closed();
        EXPECT_EQ(r.kind, CloseKind::application_by_peer);
        EXPECT_EQ(r.code, 0u);
        EXPECT_EQ(p.ab.close_reason()->kind, CloseKind::endpoint_closed);
        EXPECT_FALSE(co_await p.a.accept());
    });
}

TEST(Endpoint, StoppedReportsAcknowledgedAndStopCode) {
    run([]() -> Task<void> {
        auto p = co_await connected();
        auto peer = [&]() -> Task<void> {
            auto first = co_await p.ba.accept_uni();
            auto all = co_await first->read_to_end(1024);
            EXPECT_TRUE(all);
            auto second = co_await p.ba.accept_uni();
            std::uint8_t b[1];
            EXPECT_TRUE(co_await second->read_exact(b));
            second->stop(42);
        };
        auto me = [&]() -> Task<void> {
            auto s1 = co_await p.ab.open_uni();
            std::uint8_t msg[] = {9, 9, 9};
            EXPECT_TRUE(co_await s1->write_all(msg));
            EXPECT_TRUE(s1->finish());
            auto r1 = co_await s1->stopped();
            CO_ASSERT(r1);
            EXPECT_FALSE(r1->has_value());
            auto s2 = co_await p.ab.open_uni();
            EXPECT_TRUE(co_await s2->write_all(msg));
            auto r2 = co_await s2->stopped();
            CO_ASSERT(r2);
            EXPECT_EQ(*r2, std::optional<std::uint64_t>(42));
            auto w = co_await s2->write(msg);
            EXPECT_TRUE(!w && w.error().kind == StreamError::stopped && w.error().code == 42);
        };
        co_await (peer() && me());
    });
}

namespace {

// Connections in memory at `ep`, open or ended: an ended one stays as long
// as a handle to it or to one of its streams does.
std::size_t connection_states(const Endpoint& ep) {
    return pt_net::detail::EndpointAccess::state(ep)->conn_states.load();
}

// A sends `body` on a one-way stream, sees all of it acknowledged and closes
// ("removed"); returns once B has seen the close, before B accepted anything.
Task<Pair> closed_after_a_whole_stream(std::span<const std::uint8_t> body) {
    auto p = co_await connected();
    auto whole = co_await p.ab.open_uni();
    EXPECT_TRUE(whole);
    if (!whole)
        co_return p;
    EXPECT_TRUE(co_await whole->write_all(body));
    EXPECT_TRUE(whole->finish());
    auto acked = co_await whole->stopped();
    EXPECT_TRUE(acked && !acked->has_value());
    p.ab.close(2, "removed");
    auto r = co_await p.ba.closed();
    EXPECT_EQ(r.kind, CloseKind::application_by_peer) << r.text();
    co_return p;
}

}  // namespace

// A one-way stream acknowledged whole counts as delivered, so the sender may
// close at once: the peer still accepts and reads it afterwards. One that
// had not arrived whole is gone with the connection.
TEST(Endpoint, AcknowledgedStreamIsReadAfterTheClose) {
    run([]() -> Task<void> {
        auto p = co_await connected();
        const auto body = pattern(3000);
        // The unfinished one goes first, so it has arrived by the time the
        // whole one is acknowledged.
        auto part = co_await p.ab.open_uni();
        CO_ASSERT(part);
        EXPECT_TRUE(co_await part->write_all(body));
        auto whole = co_await p.ab.open_uni();
        CO_ASSERT(whole);
        EXPECT_TRUE(co_await whole->write_all(body));
        EXPECT_TRUE(whole->finish());
        auto acked = co_await whole->stopped();
        CO_ASSERT(acked);
        EXPECT_FALSE(acked->has_value());
        p.ab.close(2, "removed");
        auto r = co_await p.ba.closed();
        EXPECT_EQ(r.kind, CloseKind::application_by_peer);
        // Nothing was accepted before the close.
        auto s = co_await p.ba.accept_uni();
        CO_ASSERT(s);
        auto all = co_await s->read_to_end(1 << 20);
        CO_ASSERT(all);
        EXPECT_EQ(*all, body);
        EXPECT_FALSE(co_await p.ba.accept_uni());
    });
}

// What an ended connection keeps for the application goes with the last
// handle to it, whether or not anyone took it, and at once when the
// endpoint closes (a server that takes no one-way streams keeps nothing).
TEST(Endpoint, KeptStreamsGoWithTheLastHandle) {
    enum class Then { nothing, read_it, close_endpoint };
    struct Case {
        const char* name;
        Then then;
    };
    const Case cases[] = {
        {"never accepted", Then::nothing},
        {"accepted and read after the end", Then::read_it},
        {"the endpoint closes first", Then::close_endpoint},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run([&]() -> Task<void> {
            const auto body = pattern(2000);
            auto p = co_await closed_after_a_whole_stream(body);
            EXPECT_EQ(connection_states(p.b), 1u);
            if (c.then == Then::read_it) {
                auto s = co_await p.ba.accept_uni();
                CO_ASSERT(s);
                auto all = co_await s->read_to_end(1 << 20);
                EXPECT_TRUE(all && *all == body);
            } else if (c.then == Then::close_endpoint) {
                co_await p.b.close();
                auto s = co_await p.ba.accept_uni();
                EXPECT_FALSE(s) << "the kept stream outlived its endpoint";
            }
            p.ba = {};
            EXPECT_TRUE(
                co_await test::wait_until([&] { return connection_states(p.b) == 0; }, 2000ms))
                << connection_states(p.b) << " connection states left after the last handle";
        });
    }
}

// The end of a one-way stream counts only once the peer acknowledged it:
// with the data already acknowledged and the peer unreachable when the end
// is sent, stopped() keeps waiting until the end gets through.
TEST(Endpoint, StoppedWaitsForTheEndsAcknowledgement) {
    run([]() -> Task<void> {
        auto p = co_await connected();
        auto s = co_await p.ab.open_uni();
        CO_ASSERT(s);
        std::uint8_t msg[] = {7, 7, 7, 7};
        EXPECT_TRUE(co_await s->write_all(msg));
        auto r = co_await p.ba.accept_uni();
        CO_ASSERT(r);
        std::uint8_t got[4];
        EXPECT_TRUE(co_await r->read_exact(got));
        co_await sleep(300ms);  // the data's acknowledgement comes back
        p.b.test_block_direct(true);
        EXPECT_TRUE(s->finish());
        auto early = co_await (s->stopped() || sleep(500ms));
        EXPECT_EQ(early.index(), 1u) << "acknowledged while the peer could not hear the end";
        p.b.test_block_direct(false);
        auto done = co_await (s->stopped() || sleep(10s));
        CO_ASSERT(done.index() == 0);
        auto res = std::get<0>(done);
        CO_ASSERT(res);
        EXPECT_FALSE(res->has_value());
    });
}

TEST(Endpoint, DroppedReceiveHalfStopsWithCodeZero) {
    run([]() -> Task<void> {
        auto p = co_await connected();
        auto peer = [&]() -> Task<void> {
            auto r = co_await p.ba.accept_uni();
            EXPECT_TRUE(r);
            // dropped unread
        };
        auto me = [&]() -> Task<void> {
            auto s = co_await p.ab.open_uni();
            std::uint8_t msg[] = {1};
            EXPECT_TRUE(co_await s->write_all(msg));
            auto r = co_await s->stopped();
            CO_ASSERT(r);
            EXPECT_EQ(*r, std::optional<std::uint64_t>(0));
        };
        co_await (peer() && me());
    });
}

// Stopping a receive half ends a read of it that waits, at once and without
// the peer: no byte can reach that read any more. Here the peer cannot be
// heard at all, so its answer to the stop (a reset) never comes. (Should the
// stop come before the read waits, the read ends the same way.)
TEST(Endpoint, StopEndsAWaitingRead) {
    run([]() -> Task<void> {
        auto p = co_await connected();
        auto opened = co_await stream_under_way(p);
        CO_ASSERT(opened);
        auto& r = opened->second;
        p.b.test_block_direct(true);
        std::uint8_t buf[8];
        auto read = [&]() -> Task<StreamResult<std::size_t>> { co_return co_await r.read(buf); };
        auto stop = [&]() -> Task<void> {
            co_await sleep(100ms);  // the read waits by then
            r.stop(0);
        };
        auto ended = co_await ((read() && stop()) || sleep(10s));
        p.b.test_block_direct(false);
        EXPECT_EQ(ended.index(), 0u) << "the read still waited 10 s after its half was stopped";
        CO_ASSERT(ended.index() == 0);
        const auto& n = std::get<0>(ended);
        CO_ASSERT(!n);
        EXPECT_EQ(n.error().kind, StreamError::closed);
    });
}

TEST(Endpoint, ResetArrivesWithCode) {
    run([]() -> Task<void> {
        auto p = co_await connected();
        auto s = co_await p.ab.open_uni();
        std::uint8_t msg[] = {1};
        EXPECT_TRUE(co_await s->write_all(msg));
        auto r = co_await p.ba.accept_uni();
        CO_ASSERT(r);
        s->reset(5);
        std::uint8_t buf[8];
        StreamResult<std::size_t> n;
        do
            n = co_await r->read(buf);
        while (n && *n > 0);
        CO_ASSERT(!(n));
        EXPECT_EQ(n.error().kind, StreamError::reset);
        EXPECT_EQ(n.error().code, 5u);
    });
}

// Writes of every size class (packed into a block's free room, copied
// outside the lock into that room and fresh blocks) and reads of every
// size (straight into a waiting buffer, or from the queue) keep the bytes
// whole and in order.
TEST(Endpoint, MixedWriteAndReadSizesKeepTheBytesInOrder) {
    run([]() -> Task<void> {
        auto p = co_await connected();
        const std::size_t writes[] = {1, 7,         1000,    16 << 10, (16 << 10) + 1, 65533,
                                      3, 200 << 10, 1 << 20, 5,        (1 << 20) + 17, 64 << 10};
        const std::size_t reads[] = {1, 999, 64 << 10, 1 << 20, 4096, 3 << 20};
        std::size_t total = 0;
        for (int round = 0; round < 3; ++round)
            for (auto w : writes)
                total += w;
        auto data = pattern(total);
        auto send = [&]() -> Task<void> {
            auto s = co_await p.ab.open_uni();
            CO_ASSERT(s);
            std::size_t off = 0;
            for (int round = 0; round < 3; ++round)
                for (auto w : writes) {
                    EXPECT_TRUE(co_await s->write_all(std::span(data).subspan(off, w)));
                    off += w;
                }
            EXPECT_TRUE(s->finish());
            EXPECT_TRUE(co_await s->stopped());
        };
        auto recv = [&]() -> Task<void> {
            auto r = co_await p.ba.accept_uni();
            CO_ASSERT(r);
            std::vector<std::uint8_t> got;
            std::vector<std::uint8_t> buf(3 << 20);
            for (std::size_t i = 0;; ++i) {
                auto n = co_await r->read(std::span(buf).first(reads[i % std::size(reads)]));
                CO_ASSERT(n);
                if (*n == 0)
                    break;
                got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
                // Now and then a slow reader, so bytes queue up meanwhile.
                if (i % 7 == 3)
                    co_await sleep(5ms);
            }
            EXPECT_EQ(got.size(), data.size());
            EXPECT_TRUE(got == data);
        };
        co_await (send() && recv());
    });
}

// A holder that lets spinners in between the steps of its turn still holds
// the lock alone: every increment, its own and the others', is counted, and
// nobody is left waiting. With nobody waiting the lock is never let go. On a
// machine with more than one processor the others spin for it now and then,
// and are let in: the holder goes on until that happened once (or 10 s
// passed), however the threads are scheduled.
TEST(EngineLock, LetsSpinnersInBetweenStepsAndStaysExclusive) {
    pt_net::detail::EngineLock m;
    {
        std::lock_guard lk(m);
        EXPECT_FALSE(m.let_spinner_in());
    }
    constexpr int kThreads = 3, kTurns = 100;
    long counter = 0;  // under m
    long by_holder = 0;
    std::vector<long> by_other(kThreads, 0);  // each under m
    int let_in = 0;
    std::atomic<bool> done{false};
    std::vector<std::thread> others;
    for (int t = 0; t < kThreads; ++t)
        others.emplace_back([&, t] {
            while (!done.load()) {
                std::lock_guard lk(m);
                ++counter;
                ++by_other[static_cast<std::size_t>(t)];
            }
        });
    const bool spinners = std::thread::hardware_concurrency() > 1;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (int turn = 0;
         turn < kTurns || (spinners && let_in == 0 && std::chrono::steady_clock::now() < deadline);
         ++turn) {
        std::lock_guard lk(m);
        for (int step = 0; step < 64; ++step) {
            const long before = counter;
            ++counter;
            ++by_holder;
            EXPECT_EQ(counter, before + 1);
            if (m.let_spinner_in())
                ++let_in;
        }
    }
    done = true;
    for (auto& t : others)
        t.join();
    long all = by_holder;
    for (long n : by_other)
        all += n;
    EXPECT_EQ(counter, all);
    if (spinners) {
        EXPECT_GT(let_in, 0) << "no spinner was let in within 10 s";
    }
}

// Buffers handed to the stream whole, between copied writes that leave a
// partly filled block behind them, and ones too big for the send buffer or
// the window (taken in pieces): the bytes arrive whole and in order.
TEST(Endpoint, HandedOverBuffersKeepTheBytesInOrder) {
    for (std::uint64_t window : {std::uint64_t(0), std::uint64_t(64) << 10}) {
        SCOPED_TRACE(window);
        run([window]() -> Task<void> {
            auto t = node_transport_config();
            t.send_window = window;
            auto p = co_await connected(t);
            struct Write {
                std::size_t len;
                bool whole;
            };
            const Write writes[] = {
                {5, false},        {300 << 10, true},     {0, true},      {1, true}, {7, false},
                {512 << 10, true}, {(1 << 20) + 1, true}, {70000, false}, {3, true}};
            std::size_t total = 0;
            for (auto w : writes)
                total += w.len;
            auto data = pattern(total);
            auto send = [&]() -> Task<void> {
                auto s = co_await p.ab.open_uni();
                CO_ASSERT(s);
                std::size_t off = 0;
                for (auto w : writes) {
                    auto part = std::span(data).subspan(off, w.len);
                    if (w.whole)
                        EXPECT_TRUE(co_await s->write_all(std::vector(part.begin(), part.end())));
                    else
                        EXPECT_TRUE(co_await s->write_all(part));
                    off += w.len;
                }
                EXPECT_TRUE(s->finish());
                EXPECT_TRUE(co_await s->stopped());
            };
            auto recv = [&]() -> Task<void> {
                auto r = co_await p.ba.accept_uni();
                CO_ASSERT(r);
                std::vector<std::uint8_t> got(total + 1);
                std::size_t n = 0;
                for (;;) {
                    auto k = co_await r->read(std::span(got).subspan(n));
                    CO_ASSERT(k);
                    if (*k == 0)
                        break;
                    n += *k;
                }
                got.resize(n);
                EXPECT_EQ(got.size(), data.size());
                EXPECT_TRUE(got == data);
            };
            co_await (send() && recv());
        });
    }
}

// A read given up while it waited leaves its buffer behind: what arrives
// later goes to the next read, and the old buffer is never written.
TEST(Endpoint, CancelledReadLeavesItsBufferAndLosesNothing) {
    run([]() -> Task<void> {
        auto p = co_await connected();
        auto opened = co_await stream_under_way(p);
        CO_ASSERT(opened);
        auto& [s, r] = *opened;
        std::vector<std::uint8_t> stale(4096, 0xee);
        auto waited = co_await (r.read(stale) || sleep(200ms));
        EXPECT_EQ(waited.index(), 1u);
        auto data = pattern(100000);
        EXPECT_TRUE(co_await s.write_all(data));
        EXPECT_TRUE(s.finish());
        auto rest = co_await r.read_to_end(1 << 20);
        CO_ASSERT(rest);
        EXPECT_TRUE(*rest == data);
        EXPECT_EQ(std::count(stale.begin(), stale.end(), 0xee), 4096);
    });
}

// try_read takes only what is there: nothing while nothing arrived, the
// bytes once they did (in order, none lost to a read that waited before),
// then the end; a reset shows as the error a read would give.
TEST(Endpoint, TryReadTakesOnlyWhatArrived) {
    run([]() -> Task<void> {
        auto p = co_await connected();
        auto opened = co_await stream_under_way(p);
        CO_ASSERT(opened);
        auto& [s, r] = *opened;
        std::vector<std::uint8_t> buf(64 << 10);
        EXPECT_FALSE(r.try_read(buf).has_value());
        // A read that waited and was given up leaves nothing behind.
        auto waited = co_await (r.read(buf) || sleep(100ms));
        EXPECT_EQ(waited.index(), 1u);
        EXPECT_FALSE(r.try_read(buf).has_value());

        auto data = pattern(300000);
        EXPECT_TRUE(co_await s.write_all(data));
        EXPECT_TRUE(s.finish());
        std::vector<std::uint8_t> got;
        bool ended = false;
        EXPECT_TRUE(co_await test::wait_until(
            [&] {
                while (auto n = r.try_read(buf)) {
                    if (!*n || **n == 0) {
                        ended = n->has_value();
                        return true;
                    }
                    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(**n));
                }
                return false;
            },
            5000ms));
        EXPECT_TRUE(ended);
        EXPECT_TRUE(got == data);

        auto s2 = co_await p.ab.open_uni();
        CO_ASSERT(s2);
        std::uint8_t first[] = {9};
        EXPECT_TRUE(co_await s2->write_all(first));
        auto r2 = co_await p.ba.accept_uni();
        CO_ASSERT(r2);
        s2->reset(7);
        std::optional<StreamResult<std::size_t>> last;
        EXPECT_TRUE(co_await test::wait_until(
            [&] {
                last = r2->try_read(buf);
                return last && !*last;
            },
            5000ms));
        CO_ASSERT(last && !*last);
        EXPECT_EQ(last->error().kind, StreamError::reset);
        EXPECT_EQ(last->error().code, 7u);
    });
}

// Bytes that queued up in many blocks come out of try_read in order
// whatever the buffer: reads that start inside a block, end inside one or
// span several whole blocks.
TEST(Endpoint, TryReadKeepsOrderAcrossQueuedBlocks) {
    run([]() -> Task<void> {
        auto p = co_await connected();
        auto s = co_await p.ab.open_uni();
        CO_ASSERT(s);
        const auto data = pattern(600000);
        EXPECT_TRUE(co_await s->write_all(data));
        EXPECT_TRUE(s->finish());
        auto r = co_await p.ba.accept_uni();
        CO_ASSERT(r);
        // Acknowledged: every byte waits in the receiver's queue.
        auto sent = co_await s->stopped();
        CO_ASSERT(sent && !*sent);
        const std::size_t sizes[] = {1000, 100000, 65536, 7, 200000, 130000};
        std::vector<std::uint8_t> got;
        bool ended = false;
        for (std::size_t i = 0; !ended && i < 64; ++i) {
            std::vector<std::uint8_t> buf(sizes[i % std::size(sizes)], 0xee);
            auto n = r->try_read(buf);
            CO_ASSERT(n && *n);
            EXPECT_LE(**n, buf.size());
            ended = **n == 0;
            got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(**n));
        }
        EXPECT_TRUE(ended);
        EXPECT_TRUE(got == data);
    });
}

// A stream that carried a bulk transfer holds its reader back until a
// worthwhile amount arrived, but never for good: a few bytes that are all
// the peer sends still reach a waiting read, and so does the end; with
// small windows the transfer still goes through.
TEST(Endpoint, BulkStreamReaderStillGetsEveryPieceAndTheEnd) {
    TransportConfig small = node_transport_config();
    small.stream_window = 64 << 10;
    small.conn_window = 128 << 10;
    for (const TransportConfig& t : {node_transport_config(), small}) {
        SCOPED_TRACE(t.stream_window);
        run([&t]() -> Task<void> {
            auto p = co_await connected(t);
            auto opened = co_await stream_under_way(p);
            CO_ASSERT(opened);
            auto& [s, r] = *opened;
            const auto bulk = pattern(3 << 20);
            std::vector<std::uint8_t> buf(1 << 20);
            auto writer = [&]() -> Task<bool> { co_return bool(co_await s.write_all(bulk)); };
            auto reader = [&]() -> Task<bool> {
                std::vector<std::uint8_t> got(bulk.size());
                co_return co_await r.read_exact(got) && got == bulk;
            };
            auto [wrote, read] = co_await (writer() && reader());
            EXPECT_TRUE(wrote);
            EXPECT_TRUE(read);
            for (std::uint8_t i = 1; i <= 5; ++i) {
                const std::vector<std::uint8_t> piece(100 * i, i);
                EXPECT_TRUE(co_await s.write_all(piece));
                std::vector<std::uint8_t> got;
                while (got.size() < piece.size()) {
                    auto n = co_await r.read(buf);
                    CO_ASSERT(n && *n > 0);
                    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
                }
                EXPECT_TRUE(got == piece);
            }
            const auto last = pattern(5000);
            EXPECT_TRUE(co_await s.write_all(last));
            EXPECT_TRUE(s.finish());
            auto rest = co_await r.read_to_end(1 << 20);
            CO_ASSERT(rest);
            EXPECT_TRUE(*rest == last);
        });
    }
}

// Datagrams a full socket refused wait in its backlog and go out, in
// order, once it takes them again: a transfer both ways that meets a full
// send buffer again and again still delivers every byte, and the socket
// is read throughout.
TEST(Endpoint, FullSendBufferHoldsDatagramsUntilTheSocketTakesThem) {
    run([]() -> Task<void> {
        auto p = co_await connected();
        auto opened = co_await stream_under_way(p);
        CO_ASSERT(opened);
        auto& [s, r] = *opened;
        const auto bulk = pattern(4 << 20);
        auto writer = [&]() -> Task<bool> {
            for (std::size_t off = 0; off < bulk.size(); off += 256 << 10) {
                test_fill_send_buffer(p.a, 20);
                test_fill_send_buffer(p.b, 5);
                auto piece = std::span(bulk).subspan(off, 256 << 10);
                if (!co_await s.write_all(piece))
                    co_return false;
            }
            co_return s.finish().has_value();
        };
        auto reader = [&]() -> Task<bool> {
            auto got = co_await r.read_to_end(bulk.size());
            co_return got&&* got == bulk;
        };
        auto [wrote, read] = co_await (writer() && reader());
        EXPECT_TRUE(wrote);
        EXPECT_TRUE(read);
        EXPECT_EQ(test_full_sends_left(p.a), 0u);
    });
}

// The 33rd two-way and 65th one-way stream wait until one completes.
TEST(Endpoint, StreamLimitsWaitForCompletion) {
    run([]() -> Task<void> {
        auto p = co_await connected();
        for (bool bidi : {true, false}) {
            // (SCOPED_TRACE is thread-local: it cannot live in a coroutine
            // that resumes on either of two threads.)
            const char* kind = bidi ? "two-way" : "one-way";
            std::size_t limit = bidi ? 32 : 64;
            std::vector<SendStream> open;
            std::vector<RecvStream> bi_recv;
            std::uint8_t one[] = {1};
            for (std::size_t i = 0; i < limit; ++i) {
                if (bidi) {
                    auto s = co_await p.ab.open_bi();
                    EXPECT_TRUE(co_await s->first.write_all(one));
                    open.push_back(std::move(s->first));
                    bi_recv.push_back(std::move(s->second));
                } else {
                    auto s = co_await p.ab.open_uni();
                    EXPECT_TRUE(co_await s->write_all(one));
                    open.push_back(std::move(*s));
                }
            }
            // The peer accepts all of them, which must not return credit.
            std::vector<RecvStream> accepted;
            std::vector<SendStream> accepted_send;
            for (std::size_t i = 0; i < limit; ++i) {
                if (bidi) {
                    auto s = co_await p.ba.accept_bi();
                    accepted.push_back(std::move(s->second));
                    accepted_send.push_back(std::move(s->first));
                } else {
                    accepted.push_back(std::move(*(co_await p.ba.accept_uni())));
                }
            }
            auto extra = [&]() -> Task<bool> {
                if (bidi)
                    co_return (co_await p.ab.open_bi()).has_value();
                co_return (co_await p.ab.open_uni()).has_value();
            };
            auto blocked = co_await (extra() || sleep(300ms));
            EXPECT_EQ(blocked.index(), 1u) << kind << ": stream over the limit opened at once";
            // Complete one stream: finish ours, read theirs to the end, finish
            // theirs. Streams may arrive in any order: find ours by id.
            std::size_t j = 0;
            while (j < accepted.size() && accepted[j].id() != open[0].id())
                ++j;
            CO_ASSERT(j < accepted.size());
            EXPECT_TRUE(open[0].finish());
            std::uint8_t buf[4];
            auto n = co_await accepted[j].read(buf);
            EXPECT_TRUE(n);
            n = co_await accepted[j].read(buf);
            EXPECT_TRUE(n && *n == 0);
            if (bidi) {
                EXPECT_TRUE(accepted_send[j].finish());
                auto m = co_await bi_recv[0].read(buf);
                EXPECT_TRUE(m && *m == 0);
            }
            auto later = co_await (extra() || sleep(5000ms));
            EXPECT_EQ(later.index(), 0u) << kind << ": no stream credit came back";
            // Close the rest so the next round starts clean.
            for (auto& s : open)
                (void)s.finish();
            for (auto& s : accepted_send)
                (void)s.finish();
            open.clear();
            accepted_send.clear();
            for (auto& r : accepted) {
                auto all = co_await r.read_to_end(16);
                (void)all;
            }
            for (auto& r : bi_recv) {
                auto all = co_await r.read_to_end(16);
                (void)all;
            }
            accepted.clear();
            bi_recv.clear();
        }
    });
}

// A reader that does not read holds the sender to the stream window, and
// reading lets it go on.
TEST(Endpoint, StreamWindowStallsAndResumes) {
    run([]() -> Task<void> {
        auto p = co_await connected();
        auto s = co_await p.ab.open_uni();
        auto data = pattern(16 << 20);
        std::size_t taken = 0;
        auto writer = [&]() -> Task<void> {
            while (taken < data.size()) {
                auto n = co_await s->write(std::span(data).subspan(taken));
                if (!n)
                    co_return;
                taken += *n;
            }
        };
        auto r1 = co_await (writer() || sleep(700ms));
        EXPECT_EQ(r1.index(), 1u);
        // 8 MiB in the window plus at most the 1 MiB send buffer.
        EXPECT_GE(taken, std::size_t(8) << 20);
        EXPECT_LE(taken, (std::size_t(9) << 20) + 65536);
        auto r = co_await p.ba.accept_uni();
        std::vector<std::uint8_t> buf(6 << 20);
        EXPECT_TRUE(co_await r->read_exact(buf));
        std::size_t before = taken;
        auto r2 = co_await (writer() || sleep(500ms));
        (void)r2;
        EXPECT_GE(taken, before + (std::size_t(3) << 20));
    });
}

TEST(Endpoint, ConnectionWindowStallsAt32MiB) {
    run([]() -> Task<void> {
        auto p = co_await connected();
        auto data = pattern(8 << 20);
        std::vector<SendStream> streams;
        // The writers resume on either of the test's threads.
        std::atomic<std::size_t> total{0};
        auto writer = [&](SendStream& s) -> Task<void> {
            std::size_t off = 0;
            while (off < data.size()) {
                auto n = co_await s.write(std::span(data).subspan(off));
                if (!n)
                    co_return;
                off += *n;
                total += *n;
            }
        };
        for (int i = 0; i < 6; ++i)
            streams.push_back(std::move(*(co_await p.ab.open_uni())));
        auto all = [&]() -> Task<void> {
            co_await (writer(streams[0]) && writer(streams[1]) && writer(streams[2]) &&
                      writer(streams[3]) && writer(streams[4]) && writer(streams[5]));
        };
        // The writers fill the connection's window (however long a loaded
        // machine takes), then stall there.
        auto stalls = [&]() -> Task<void> {
            EXPECT_TRUE(co_await test::wait_until(
                [&] { return total.load() >= std::size_t(32) << 20; }, 15000ms))
                << total.load() << " bytes taken";
            co_await sleep(500ms);
        };
        auto r = co_await (all() || stalls());
        EXPECT_EQ(r.index(), 1u);
        // 32 MiB in flight plus at most 1 MiB buffered per stream.
        EXPECT_GE(total.load(), std::size_t(32) << 20);
        EXPECT_LE(total.load(), (std::size_t(38) << 20) + 6 * 65536);
    });
}

// Data that arrived in full but was never read still counts against the
// connection window until its stream is dropped; dropping must give it back,
// or the connection stalls for good after 32 MiB of such streams.
TEST(Endpoint, DroppedUnreadStreamsReturnConnectionCredit) {
    run([]() -> Task<void> {
        auto p = co_await connected();
        auto data = pattern(7 << 20);
        for (int i = 0; i < 6; ++i) {
            auto s = co_await p.ab.open_uni();
            CO_ASSERT(s);
            auto send = [&]() -> Task<bool> {
                if (!co_await s->write_all(data) || !s->finish())
                    co_return false;
                auto r = co_await s->stopped();
                co_return r && !r->has_value();
            };
            auto sent = co_await (send() || sleep(5000ms));
            CO_ASSERT(sent.index() == 0 && std::get<0>(sent));
            auto r = co_await p.ba.accept_uni();
            CO_ASSERT(r);
            // dropped unread
        }
    });
}

// The send window caps what all streams of a connection hold unacknowledged:
// a reader that stops reading holds the writers of every stream.
TEST(Endpoint, SendWindowHoldsEveryStreamOfTheConnection) {
    run([]() -> Task<void> {
        auto t = node_transport_config();
        t.stream_window = 32 << 10;
        t.send_window = 64 << 10;
        auto p = co_await connected(t);
        auto data = pattern(1 << 20);
        auto s1 = co_await p.ab.open_uni();
        CO_ASSERT(s1);
        std::size_t taken = 0;
        auto writer = [&](SendStream& s, std::size_t& n) -> Task<void> {
            while (n < data.size()) {
                auto w = co_await s.write(std::span(data).subspan(n));
                if (!w)
                    co_return;
                n += *w;
            }
        };
        auto r1 = co_await (writer(*s1, taken) || sleep(700ms));
        EXPECT_EQ(r1.index(), 1u);
        // The peer's 32 KiB stream window was sent and acknowledged; 64 KiB
        // more wait unacknowledged.
        EXPECT_GE(taken, std::size_t(64) << 10);
        EXPECT_LE(taken, std::size_t(96) << 10);
        auto s2 = co_await p.ab.open_uni();
        CO_ASSERT(s2);
        std::size_t taken2 = 0;
        auto r2 = co_await (writer(*s2, taken2) || sleep(300ms));
        EXPECT_EQ(r2.index(), 1u);
        EXPECT_EQ(taken2, 0u) << "the second stream wrote past the connection's window";
        // Reading the first stream moves the window; the second stream goes on.
        auto r = co_await p.ba.accept_uni();
        CO_ASSERT(r);
        std::vector<std::uint8_t> buf(taken);
        EXPECT_TRUE(co_await r->read_exact(buf));
        auto r3 = co_await (writer(*s2, taken2) || sleep(500ms));
        (void)r3;
        EXPECT_GT(taken2, 0u);
    });
}

// A limit of 0 one-way streams: none can be opened; two-way ones still can.
TEST(Endpoint, NoOneWayStreamsWhenTheLimitIsZero) {
    run([]() -> Task<void> {
        auto t = node_transport_config();
        t.max_streams_uni = 0;
        auto p = co_await connected(t);
        auto uni = [&]() -> Task<bool> { co_return (co_await p.ab.open_uni()).has_value(); };
        auto blocked = co_await (uni() || sleep(300ms));
        EXPECT_EQ(blocked.index(), 1u);
        auto bi = co_await p.ab.open_bi();
        EXPECT_TRUE(bi);
    });
}

// An attempt asked to retry comes back validated and then connects; the
// dialler never notices.
TEST(Endpoint, RetryValidatesTheAddress) {
    run([]() -> Task<void> {
        auto a = bind(), b = bind();
        auto serve = [&]() -> Task<pt_base::Result<Connection>> {
            auto first = co_await b.accept();
            if (!first)
                co_return std::unexpected(first.error());
            EXPECT_FALSE(first->remote_address_validated());
            if (auto r = first->retry(); !r)
                co_return std::unexpected(r.error());
            EXPECT_FALSE(first->retry()) << "an attempt is answered once";
            auto second = co_await b.accept();
            if (!second)
                co_return std::unexpected(second.error());
            EXPECT_TRUE(second->remote_address_validated());
            EXPECT_EQ(second->remote_addr(), a.bound_sockets()[0]);
            auto again = second->retry();
            EXPECT_FALSE(again);
            co_return co_await second->accept();
        };
        auto [dial, acc] = co_await (a.connect(addr_of(b), proto) && serve());
        CO_ASSERT(dial);
        CO_ASSERT(acc);
        EXPECT_EQ(b.test_retries_sent(), 1u);
        EXPECT_EQ(acc->remote_key(), a.key());
        auto s = co_await dial->open_bi();
        CO_ASSERT(s);
        std::uint8_t hi[] = {'h', 'i'};
        EXPECT_TRUE(co_await s->first.write_all(hi));
        EXPECT_TRUE(s->first.finish());
        auto in = co_await acc->accept_bi();
        CO_ASSERT(in);
        auto got = co_await in->second.read_to_end(16);
        CO_ASSERT(got);
        EXPECT_EQ(got->size(), 2u);
    });
}

// A dial's outcome, set by a task that may run on another of the test's
// threads: `done` tells the reader when `result` is there to read.
struct DialOutcome {
    std::optional<pt_base::Result<Connection>> result;
    std::atomic<bool> done{false};
};

Task<void> connect_into(Endpoint from, NodeAddr to, std::shared_ptr<DialOutcome> out) {
    out->result = co_await from.connect(to, proto);
    out->done = true;
}

// The screen answers attempts before they are queued, with no accept()
// waiting: a refusal and a Retry at once, nothing at all when it ignores one
// (the dialler's later copies are screened again). Only what it lets through
// is queued, validated after its Retry.
TEST(Endpoint, ScreenAnswersAttemptsBeforeTheyAreQueued) {
    run([]() -> Task<void> {
        struct Seen {
            std::mutex mu;
            std::vector<AttemptInfo> attempts;
            AttemptVerdict first = AttemptVerdict::queue;      // for an attempt not validated
            AttemptVerdict validated = AttemptVerdict::queue;  // for one that answered a Retry
        };
        auto seen = std::make_shared<Seen>();
        auto cfg = config();
        cfg.screen = [seen](const AttemptInfo& a) {
            std::lock_guard lk(seen->mu);
            seen->attempts.push_back(a);
            return a.validated ? seen->validated : seen->first;
        };
        auto a = bind(), b = bind(std::move(cfg));
        auto set = [&](AttemptVerdict first, AttemptVerdict validated) {
            std::lock_guard lk(seen->mu);
            seen->attempts.clear();
            seen->first = first;
            seen->validated = validated;
        };
        auto attempts = [&] {
            std::lock_guard lk(seen->mu);
            return seen->attempts;
        };
        auto validated_flags = [&] {
            std::vector<bool> out;
            for (const auto& i : attempts())
                out.push_back(i.validated);
            return out;
        };
        using V = AttemptVerdict;
        using Flags = std::vector<bool>;

        set(V::refuse, V::queue);
        auto refused = co_await a.connect(addr_of(b), proto);
        EXPECT_FALSE(refused);
        CO_ASSERT(attempts().size() == 1u);
        EXPECT_EQ(attempts()[0].remote, a.bound_sockets()[0]);
        EXPECT_FALSE(attempts()[0].relayed);
        EXPECT_FALSE(attempts()[0].relay_peer);
        EXPECT_EQ(validated_flags(), Flags{false});
        EXPECT_EQ(b.test_retries_sent(), 0u);

        // A Retry for an attempt that answered one already is a refusal.
        set(V::retry, V::retry);
        EXPECT_FALSE(co_await a.connect(addr_of(b), proto));
        EXPECT_EQ(validated_flags(), (Flags{false, true}));
        EXPECT_EQ(b.test_retries_sent(), 1u);

        // Ignored: the dial waits; its next copy, let through, connects.
        set(V::ignore, V::queue);
        auto ignored = std::make_shared<DialOutcome>();
        asio::co_spawn(co_await asio::this_coro::executor, connect_into(a, addr_of(b), ignored),
                       asio::detached);
        CO_ASSERT(co_await test::wait_until([&] { return !attempts().empty(); }, 5000ms));
        EXPECT_FALSE(ignored->done) << "an ignored attempt gets no answer";
        set(V::queue, V::queue);
        auto acc = co_await accept_one(b);
        CO_ASSERT(acc);
        CO_ASSERT(co_await test::wait_until([&] { return ignored->done.load(); }, 5000ms));
        EXPECT_TRUE(*ignored->result);
        EXPECT_EQ(validated_flags(), Flags{false}) << "the copy after the time-out";

        // Let through after a Retry: the first attempt in the queue is the
        // validated one, nothing refused or retried went there.
        set(V::retry, V::queue);
        auto serve = [&]() -> Task<pt_base::Result<Connection>> {
            auto in = co_await b.accept();
            if (!in)
                co_return std::unexpected(in.error());
            EXPECT_TRUE(in->remote_address_validated());
            co_return co_await in->accept();
        };
        auto [dial, served] = co_await (a.connect(addr_of(b), proto) && serve());
        EXPECT_TRUE(dial) << dial.error().full();
        EXPECT_TRUE(served) << served.error().full();
        EXPECT_EQ(validated_flags(), (Flags{false, true}));
        EXPECT_EQ(b.test_retries_sent(), 2u);
    });
}

// A peer opening streams that are never accepted: its stream limits bound
// what waits, since credit goes back only once the application takes a
// stream. Complete streams once had their credit back at once, whether or
// not anything took them, and the accept queues grew without end.
TEST(Endpoint, UnacceptedStreamsHoldTheirCredit) {
    run([]() -> Task<void> {
        auto t = node_transport_config();
        t.max_streams_bidi = 4;
        t.max_streams_uni = 4;
        auto p = co_await connected(t);
        for (bool bidi : {false, true}) {
            const char* kind = bidi ? "two-way" : "one-way";
            // The peer holds each stream whole: its data and end are
            // acknowledged. A stream reset before any of its data arrived
            // never reaches the peer's accept queue, and the transport gives
            // its credit back at once.
            auto flood_one = [&]() -> Task<bool> {
                std::uint8_t one[] = {1};
                if (bidi) {
                    auto s = co_await p.ab.open_bi();
                    if (!s || !co_await s->first.write_all(one) || !s->first.finish())
                        co_return false;
                    auto r = co_await s->first.stopped();
                    if (!r || r->has_value())
                        co_return false;
                    // The peer's sending side, the stream's last open half.
                    s->second.stop(1);
                    co_return true;
                }
                auto s = co_await p.ab.open_uni();
                if (!s || !co_await s->write_all(one) || !s->finish())
                    co_return false;
                auto r = co_await s->stopped();
                co_return r && !r->has_value();
            };
            for (int i = 0; i < 4; ++i)
                CO_ASSERT(co_await flood_one());
            auto more = co_await (flood_one() || sleep(1000ms));
            EXPECT_EQ(more.index(), 1u) << kind << ": a stream over the limit opened";
            // Taking one from the queue lets exactly one more in.
            if (bidi) {
                auto s = co_await p.ba.accept_bi();
                CO_ASSERT(s);
            } else {
                auto s = co_await p.ba.accept_uni();
                CO_ASSERT(s);
            }
            auto later = co_await (flood_one() || sleep(5000ms));
            EXPECT_EQ(later.index(), 0u) << kind << ": no credit came back on accept";
            // Drain the queue so the next round starts clean.
            for (int i = 0; i < 4; ++i) {
                if (bidi)
                    (void)co_await p.ba.accept_bi();
                else
                    (void)co_await p.ba.accept_uni();
            }
        }
    });
}

// A burst of dials waits its turn: attempts queue (up to 1024), and those
// past the queue are dropped unanswered and come back with the dialer's
// retransmission. All but the first 64 were once refused at once.
TEST(Endpoint, BurstOfDialsAllConnect) {
    run(
        []() -> Task<void> {
            auto ex = co_await asio::this_coro::executor;
            // Shared with the spawned tasks, which may finish after the body.
            struct State {
                Endpoint server = bind();
                std::vector<Endpoint> clients;
                std::mutex m;
                std::vector<Connection> keep;
                std::vector<std::string> errors;
                std::atomic<int> accepted{0}, dialled{0}, failed{0};
            };
            auto st = std::make_shared<State>();
            for (int i = 0; i < 8; ++i)
                st->clients.push_back(bind());
            auto serve = [](std::shared_ptr<State> st) -> Task<void> {
                auto ex = co_await asio::this_coro::executor;
                for (;;) {
                    auto in = co_await st->server.accept();
                    if (!in)
                        co_return;
                    auto one = [](std::shared_ptr<State> st, Incoming in) -> Task<void> {
                        auto c = co_await in.accept();
                        if (c) {
                            std::lock_guard lk(st->m);
                            st->keep.push_back(*c);
                            ++st->accepted;
                        }
                    };
                    asio::co_spawn(ex, one(st, std::move(*in)), asio::detached);
                }
            };
            constexpr int dials = 1200;
            auto dial = [](std::shared_ptr<State> st, Endpoint from) -> Task<void> {
                auto c = co_await from.connect(addr_of(st->server), proto);
                std::lock_guard lk(st->m);
                if (c) {
                    st->keep.push_back(*c);
                    ++st->dialled;
                } else {
                    st->errors.push_back(c.error().full());
                    ++st->failed;
                }
            };
            for (int i = 0; i < dials; ++i)
                asio::co_spawn(ex, dial(st, st->clients[i % st->clients.size()]), asio::detached);
            // The application is busy while the burst arrives: far more
            // attempts than the pending limit are waiting when it starts to
            // accept.
            co_await sleep(300ms);
            asio::co_spawn(ex, serve(st), asio::detached);
            auto deadline = std::chrono::steady_clock::now() + 60s;
            while ((st->dialled + st->failed < dials || st->accepted < st->dialled) &&
                   std::chrono::steady_clock::now() < deadline)
                co_await sleep(20ms);
            EXPECT_EQ(st->dialled.load(), dials) << (st->errors.empty() ? "" : st->errors.front());
            EXPECT_EQ(st->accepted.load(), dials);
            for (auto& c : st->clients)
                co_await c.close();
            co_await st->server.close();
        },
        90s);
}

// A failed dial names the peer once: "could not connect to X: ...".
TEST(Endpoint, DialErrorNamesThePeerOnce) {
    run([]() -> Task<void> {
        auto t = node_transport_config();
        t.handshake_timeout = 300ms;
        auto dialer = bind(config(t));
        auto silent = bind();
        auto r = co_await dialer.connect(addr_of(silent), proto);
        CO_ASSERT(!r);
        const std::string text = r.error().full();
        const std::string head = "could not connect to " + silent.key().short_str() + ": ";
        EXPECT_TRUE(text.starts_with(head)) << text;
        EXPECT_EQ(text.find("could not connect", 1), std::string::npos) << text;
    });
}

TEST(Endpoint, IdleTimeoutAndKeepAlive) {
    run([]() -> Task<void> {
        auto t = node_transport_config();
        t.idle_timeout = 400ms;
        t.keep_alive = 100ms;
        auto p = co_await connected(t);
        co_await sleep(1200ms);
        EXPECT_FALSE(p.ab.close_reason()) << "keep-alive did not keep the connection up";
        EXPECT_FALSE(p.ba.close_reason());
        // Without keep-alive on either side, quiet connections time out.
        auto q = node_transport_config();
        q.idle_timeout = 300ms;
        q.keep_alive = 0ms;
        auto p2 = co_await connected(q);
        auto r = co_await p2.ab.closed();
        EXPECT_EQ(r.kind, CloseKind::idle_timeout);
        EXPECT_EQ(r.text(), "timed out (no answer from the peer)");
    });
}

TEST(Endpoint, BoundSocketsAndOwnAddress) {
    run([]() -> Task<void> {
        auto ep = bind();
        auto socks = ep.bound_sockets();
        CO_ASSERT((socks.size()) == (1u));
        EXPECT_NE(socks[0].port(), 0);
        EXPECT_EQ(ep.own_addr().direct, socks);
        EXPECT_TRUE(co_await ep.wait_online(100ms));
        EXPECT_EQ(ep.node_addr().key, ep.key());
        EndpointConfig d;
        d.alpns = {proto};
        auto def = Endpoint::bind(d);
        CO_ASSERT(def);
        auto ds = def->bound_sockets();
        CO_ASSERT((ds.size()) >= (1u));
        EXPECT_FALSE(ds[0].is_v6());
        // An explicit port is bound as asked.
        auto again = config();
        again.bind = {SocketAddr::v4({127, 0, 0, 1}, socks[0].port())};
        EXPECT_FALSE(Endpoint::bind(again)) << "the port is taken";
        co_return;
    });
}

TEST(Endpoint, PathChangeGivesTheNewListOrTheClose) {
    run([]() -> Task<void> {
        auto p = co_await connected();
        auto now = p.ab.paths();
        CO_ASSERT(now.size() == 1);
        EXPECT_TRUE(now[0].is_direct());
        // Known paths that differ come back at once (round-trip times aside).
        auto changed = co_await p.ab.path_change({});
        CO_ASSERT(changed);
        EXPECT_EQ(changed->size(), 1u);
        // Unchanged paths wait, and a close ends the wait with an error.
        auto close_soon = [&]() -> Task<void> {
            co_await sleep(50ms);
            p.ab.close(1, "done");
        };
        auto waited = co_await (p.ab.path_change(now) && close_soon());
        CO_ASSERT(!waited);
        EXPECT_NE(waited.error().message().find("connection lost"), std::string::npos)
            << waited.error().full();
        EXPECT_FALSE(co_await p.ab.path_change(now));
    });
}

TEST(Endpoint, SecondProcessDials) {
    FILE* f = popen(PT_NET_PEER, "r");
    ASSERT_NE(f, nullptr);
    char key[65] = {};
    unsigned port = 0;
    ASSERT_EQ(std::fscanf(f, "%64s %u", key, &port), 2);
    run([&]() -> Task<void> {
        auto ep = bind();
        NodeAddr a{*PeerKey::from_hex(key),
                   {SocketAddr::v4({127, 0, 0, 1}, static_cast<std::uint16_t>(port))},
                   {}};
        auto c = co_await ep.connect(a, proto);
        CO_ASSERT(c);
        auto bi = co_await c->open_bi();
        auto data = pattern(100000);
        EXPECT_TRUE(co_await bi->first.write_all(data));
        EXPECT_TRUE(bi->first.finish());
        auto back = co_await bi->second.read_to_end(1 << 20);
        EXPECT_EQ(*back, data);
        c->close(0, "");
        co_await ep.close();
    });
    EXPECT_EQ(pclose(f), 0);
}
