// The server in process: server::run with real QUIC on loopback, small
// limits and a manual clock for every time limit.
#include "run.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "dir_client.hpp"
#include "log_capture.hpp"
#include "memory_stream.hpp"
#include "test_files.hpp"

namespace pt_server::server {
namespace {

using namespace pt_server::testing;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
namespace asio = boost::asio;

using pt_test::TempDir;

struct Rig {
    TempDir dir;
    pt_rt::ManualClock clock;

    ServerConfig config(std::uint64_t max_connections = 1000) {
        ServerConfig c;
        c.data_dir = dir.path() / "data";
        c.offline = true;
        c.max_connections = max_connections;
        c.clock = &clock;
        return c;
    }
};

asio::awaitable<RunningServer> start(ServerConfig cfg) {
    auto r = co_await run(std::move(cfg), co_await asio::this_coro::executor);
    EXPECT_TRUE(r) << r.error().full();
    co_return std::move(*r);
}

pt_net::NodeAddr addr_of(const RunningServer& s) {
    return {
        s.id, {pt_net::SocketAddr::v4({127, 0, 0, 1}, s.endpoint.bound_sockets()[0].port())}, {}};
}

// Waits (in real time) until `cond` holds.
asio::awaitable<bool> until(std::function<bool()> cond) {
    co_return co_await settle_for(std::move(cond), 10s);
}

// Why the server closed `c`, once it has (within until's limit).
asio::awaitable<pt_net::CloseReason> closed_in_time(const pt_net::Connection& c) {
    EXPECT_TRUE(co_await until([&] { return c.close_reason().has_value(); })) << "still open";
    co_return c.close_reason().value_or(pt_net::CloseReason{});
}

asio::awaitable<void> dial(pt_net::Endpoint ep, pt_net::NodeAddr to) {
    (void)co_await ep.connect(to, "plumtrove-dir/1");
}

bool is_info(const pt_base::Result<DirReply>& r) {
    return r && std::holds_alternative<DirReply::Info>(r->value);
}

DirRequest info() {
    return DirRequest{DirRequest::Info{}};
}

TEST(ServerRun, EightRequestsThenTheNinthStreamCloses) {
    Rig rig;
    run_async<int>([&]() -> asio::awaitable<int> {
        auto srv = co_await start(rig.config());
        auto client = dir_client();
        auto c = co_await client.connect(addr_of(srv), "plumtrove-dir/1");
        EXPECT_TRUE(c) << c.error().full();
        for (int i = 0; i < 8; ++i)
            EXPECT_TRUE(is_info(co_await ask(*c, info()))) << i;
        auto ninth = co_await ask(*c, info());
        EXPECT_FALSE(ninth);
        auto why = co_await c->closed();
        EXPECT_EQ(why.kind, pt_net::CloseKind::application_by_peer);
        EXPECT_EQ(why.code, 2u);
        EXPECT_EQ(why.reason, "too many requests");
        EXPECT_EQ(srv.shared->connections.load(), 1u);
        co_await client.close();
        co_await srv.shutdown();
        co_return 0;
    });
}

TEST(ServerRun, IdleConnectionsAndSilentStreamsAreClosed) {
    Rig rig;
    run_async<int>([&]() -> asio::awaitable<int> {
        auto srv = co_await start(rig.config());
        auto client = dir_client();
        // One that opens no stream: 5 s after the handshake, code 1; one
        // that asked once: 20 s after it.
        auto mute = co_await client.connect(addr_of(srv), "plumtrove-dir/1");
        EXPECT_TRUE(mute);
        // Past the server's side of the handshake: housekeeping's wait and
        // the connection's deadline.
        EXPECT_TRUE(co_await until(
            [&] { return srv.shared->connections.load() == 1 && rig.clock.pending() >= 2; }));
        // Its deadline was set before the reply was sent.
        auto idle = co_await client.connect(addr_of(srv), "plumtrove-dir/1");
        EXPECT_TRUE(idle);
        if (idle) {
            EXPECT_TRUE(is_info(co_await ask(*idle, info())));
        }
        rig.clock.advance(4s);
        EXPECT_FALSE(mute->close_reason());
        rig.clock.advance(1s);
        auto why = co_await closed_in_time(*mute);
        EXPECT_EQ(why.code, 1u);
        EXPECT_EQ(why.reason, "time limit");
        rig.clock.advance(14s);
        EXPECT_FALSE(idle->close_reason());
        rig.clock.advance(1s);
        why = co_await closed_in_time(*idle);
        EXPECT_EQ(why.code, 1u);
        EXPECT_EQ(why.reason, "time limit");

        // A stream that never brings its request: code 3 after 10 s.
        auto silent = co_await client.connect(addr_of(srv), "plumtrove-dir/1");
        EXPECT_TRUE(silent);
        auto s = co_await silent->open_bi();
        EXPECT_TRUE(s);
        std::uint8_t part[] = {0, 0};
        EXPECT_TRUE(co_await s->first.write_all(part));
        // ...and the request's own time limit.
        EXPECT_TRUE(co_await until(
            [&] { return srv.shared->connections.load() == 3 && rig.clock.pending() >= 3; }));
        rig.clock.advance(10s);
        why = co_await closed_in_time(*silent);
        EXPECT_EQ(why.code, 3u);
        EXPECT_EQ(why.reason, "bad request");
        co_await client.close();
        co_await srv.shutdown();
        co_return 0;
    });
}

// Connections that came in together while the table is crowded (half its
// places or fewer free) do not all reach their silent limit together: theirs
// is spread over its second half. Before that, the full limit.
TEST(ServerRun, ACrowdedTableSpreadsTheSilentLimits) {
    Rig rig;
    run_async<int>([&]() -> asio::awaitable<int> {
        constexpr std::size_t kPlaces = 8;
        auto srv = co_await start(rig.config(kPlaces));
        auto client = dir_client();
        const pt_rt::Instant t0 = rig.clock.now();
        std::vector<pt_net::Connection> held;
        auto silent_waits = [&] {
            const auto all = rig.clock.deadlines();
            return static_cast<std::size_t>(
                std::count_if(all.begin(), all.end(), [&](auto at) { return at <= t0 + 5s; }));
        };
        for (std::size_t i = 0; i < kPlaces; ++i) {
            auto c = co_await client.connect(addr_of(srv), "plumtrove-dir/1");
            EXPECT_TRUE(c) << i;
            if (c)
                held.push_back(*c);
            // The server has drawn this one's limit before the next comes:
            // the dialler may finish its handshake first.
            EXPECT_TRUE(co_await until([&] { return silent_waits() >= i + 1; })) << i;
        }
        // Each waits for its first stream until its silent limit.
        std::vector<pt_rt::Instant> limits;
        EXPECT_TRUE(co_await until([&] {
            limits.clear();
            for (const auto at : rig.clock.deadlines()) {
                if (at <= t0 + 5s)
                    limits.push_back(at);
            }
            return limits.size() == kPlaces;
        })) << limits.size()
            << " waits";
        // Three came in with more than half the places free.
        EXPECT_GE(std::count(limits.begin(), limits.end(), t0 + 5s), 3);
        EXPECT_GE(limits.front(), t0 + 2500ms);
        const std::set<pt_rt::Instant> distinct(limits.begin(), limits.end());
        EXPECT_GE(distinct.size(), 3u) << "the crowded ones end at one instant";
        rig.clock.advance(5s);
        for (auto& c : held) {
            auto why = co_await closed_in_time(c);
            EXPECT_EQ(why.reason, "time limit");
        }
        co_await client.close();
        co_await srv.shutdown();
        co_return 0;
    });
}

// Makes the server start a handshake that stalls: the client's first packet
// is passed on by a socket that never answers. Gives that socket.
asio::awaitable<int> stall_handshake(const RunningServer& srv, pt_net::Endpoint client) {
    const int mute = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(mute, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(mute, reinterpret_cast<sockaddr*>(&a), &len);
    pt_net::NodeAddr to_mute{
        srv.id, {pt_net::SocketAddr::v4({127, 0, 0, 1}, ntohs(a.sin_port))}, {}};
    asio::co_spawn(co_await asio::this_coro::executor, dial(client, to_mute), asio::detached);
    std::uint8_t initial[1500];
    ssize_t n = -1;
    EXPECT_TRUE(co_await until([&] {
        n = ::recv(mute, initial, sizeof initial, MSG_DONTWAIT);
        return n > 0;
    }));
    sockaddr_storage ss;
    const auto sl = addr_of(srv).direct[0].to_sockaddr(ss);
    ::sendto(mute, initial, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&ss), sl);
    co_return mute;
}

// An attempt that never finishes its handshake holds its place for 10 s.
TEST(ServerRun, StalledHandshakeGivesItsPlaceBack) {
    Rig rig;
    run_async<int>([&]() -> asio::awaitable<int> {
        auto srv = co_await start(rig.config(4));
        auto client = dir_client();
        const int mute = co_await stall_handshake(srv, client);
        EXPECT_TRUE(co_await until([&] { return srv.table->free() == 3; }));
        rig.clock.advance(9s);
        EXPECT_EQ(srv.table->free(), 3u);
        rig.clock.advance(1s);
        EXPECT_TRUE(co_await until([&] { return srv.table->free() == 4; }));
        EXPECT_EQ(srv.shared->connections.load(), 0u) << "counts handshakes that completed";
        ::close(mute);
        co_await client.close();
        co_await srv.shutdown();
        co_return 0;
    });
}

// A full table: newcomers take the places of the connections that never
// asked (one idle, one whose request is still coming in), once they have
// been idle for a second; until then they are refused.
TEST(ServerRun, FullTableEvictsTheIdlestThatNeverAsked) {
    Rig rig;
    run_async<int>([&]() -> asio::awaitable<int> {
        auto srv = co_await start(rig.config(3));
        auto client = dir_client();
        const auto to = addr_of(srv);
        auto quiet = co_await client.connect(to, "plumtrove-dir/1");
        auto halfway = co_await client.connect(to, "plumtrove-dir/1");
        auto asked = co_await client.connect(to, "plumtrove-dir/1");
        EXPECT_TRUE(quiet && halfway && asked);
        auto s = co_await halfway->open_bi();
        EXPECT_TRUE(s);
        std::uint8_t part[] = {0, 0};
        EXPECT_TRUE(co_await s->first.write_all(part));
        EXPECT_TRUE(is_info(co_await ask(*asked, info())));
        EXPECT_TRUE(co_await until([&] { return srv.shared->connections.load() == 3; }));
        EXPECT_FALSE(co_await client.connect(to, "plumtrove-dir/1"));

        rig.clock.advance(1s);
        for (auto* gone : {&quiet, &halfway}) {
            auto c = co_await client.connect(to, "plumtrove-dir/1");
            EXPECT_TRUE(c) << c.error().full();
            auto why = co_await closed_in_time(**gone);
            EXPECT_EQ(why.code, 1u);
            EXPECT_EQ(why.reason, "time limit");
            if (c) {
                EXPECT_TRUE(is_info(co_await ask(*c, info())));
            }
        }
        EXPECT_TRUE(is_info(co_await ask(*asked, info()))) << "one that asked stays";
        EXPECT_EQ(srv.table->evictions(), 2u);
        co_await client.close();
        co_await srv.shutdown();
        co_return 0;
    });
}

// A source that holds its share of a full table is refused before any
// Retry, however idle its connections are: it could only churn the table.
TEST(ServerRun, FullTableTurnsAwayASourceHoldingItsShare) {
    Rig rig;
    run_async<int>([&]() -> asio::awaitable<int> {
        auto srv = co_await start(rig.config(kFullTablePerSource));
        auto client = dir_client();
        std::vector<pt_net::Connection> held;
        for (std::size_t i = 0; i < kFullTablePerSource; ++i) {
            auto c = co_await client.connect(addr_of(srv), "plumtrove-dir/1");
            EXPECT_TRUE(c) << i;
            if (c)
                held.push_back(*c);
        }
        EXPECT_TRUE(co_await until([&] { return srv.table->free() == 0; }));
        const auto retries = srv.endpoint.test_retries_sent();
        rig.clock.advance(1s);
        EXPECT_FALSE(co_await client.connect(addr_of(srv), "plumtrove-dir/1"));
        EXPECT_EQ(srv.endpoint.test_retries_sent(), retries);
        EXPECT_EQ(srv.table->evictions(), 0u);
        co_await client.close();
        co_await srv.shutdown();
        co_return 0;
    });
}

// A client whose connections have each asked is let into a full table,
// however many of them are open, in place of an idle connection of a source
// that holds more idle ones than the client.
TEST(ServerRun, FullTableAdmitsASourceWhoseConnectionsAsked) {
    Rig rig;
    run_async<int>([&]() -> asio::awaitable<int> {
        auto srv = co_await start(rig.config(kFullTablePerSource + 2));
        auto client = dir_client();
        pt_net::EndpointConfig ec;
        ec.alpns = {"plumtrove-dir/1"};
        ec.bind = {pt_net::SocketAddr::v4({127, 0, 0, 2}, 0)};
        ec.address_discovery = false;
        auto elsewhere = pt_net::Endpoint::bind(std::move(ec)).value();
        std::vector<pt_net::Connection> asked, idle;
        for (std::size_t i = 0; i < kFullTablePerSource; ++i) {
            auto c = co_await client.connect(addr_of(srv), "plumtrove-dir/1");
            EXPECT_TRUE(c) << i;
            if (!c)
                continue;
            EXPECT_TRUE(is_info(co_await ask(*c, info()))) << i;
            asked.push_back(*c);
        }
        for (int i = 0; i < 2; ++i) {
            auto c = co_await elsewhere.connect(addr_of(srv), "plumtrove-dir/1");
            EXPECT_TRUE(c) << c.error().full();
            if (c)
                idle.push_back(*c);
        }
        EXPECT_TRUE(co_await until([&] { return srv.table->free() == 0; }));
        rig.clock.advance(1s);
        auto c = co_await client.connect(addr_of(srv), "plumtrove-dir/1");
        EXPECT_TRUE(c) << c.error().full();
        if (c) {
            EXPECT_TRUE(is_info(co_await ask(*c, info())));
        }
        EXPECT_TRUE(co_await until([&] {
            return std::ranges::count_if(idle,
                                         [](auto& i) { return i.close_reason().has_value(); }) == 1;
        })) << "one idle connection closes";
        for (auto& i : idle) {
            if (auto why = i.close_reason()) {
                EXPECT_EQ(why->reason, "time limit");
            }
        }
        for (auto& a : asked)
            EXPECT_TRUE(is_info(co_await ask(a, info()))) << "a place that asked went";
        EXPECT_EQ(srv.table->evictions(), 1u);
        co_await elsewhere.close();
        co_await client.close();
        co_await srv.shutdown();
        co_return 0;
    });
}

// Dials `to` from `client` on a thread of its own; the result lands in the
// future.
std::future<bool> dial_elsewhere(asio::thread_pool& pool, pt_net::Endpoint client,
                                 pt_net::NodeAddr to) {
    return asio::co_spawn(
        pool,
        [](pt_net::Endpoint ep, pt_net::NodeAddr to) -> asio::awaitable<bool> {
            co_return (co_await ep.connect(to, "plumtrove-dir/1")).has_value();
        }(std::move(client), std::move(to)),
        asio::use_future);
}

// A source that holds its share of a full table is refused by the endpoint
// itself, with the server's tasks held up (this thread runs them and waits
// here): the refusals never wait behind the accept loop. Past a few of them
// its attempts go unanswered until the clock has moved on.
TEST(ServerRun, ASourceHoldingItsShareIsRefusedAtOnceThenIgnored) {
    Rig rig;
    run_async<int>([&]() -> asio::awaitable<int> {
        auto srv = co_await start(rig.config(kFullTablePerSource));
        auto client = dir_client();
        std::vector<pt_net::Connection> held;
        for (std::size_t i = 0; i < kFullTablePerSource; ++i) {
            auto c = co_await client.connect(addr_of(srv), "plumtrove-dir/1");
            EXPECT_TRUE(c) << i;
            if (c)
                held.push_back(*c);
        }
        EXPECT_TRUE(co_await until([&] { return srv.table->free() == 0; }));
        const auto retries = srv.endpoint.test_retries_sent();
        asio::thread_pool elsewhere(1);
        for (std::size_t i = 0; i < kRefusalBurst; ++i) {
            auto refused = dial_elsewhere(elsewhere, client, addr_of(srv));
            // Blocking: nothing else runs on this thread meanwhile.
            const bool answered = refused.wait_for(10s) == std::future_status::ready;
            EXPECT_TRUE(answered) << "refusal " << i << " waited for the server's tasks";
            if (!answered)
                break;
            EXPECT_FALSE(refused.get());
        }
        // Unanswered, the dialler sends its first packet again.
        auto ignored = dial_elsewhere(elsewhere, client, addr_of(srv));
        EXPECT_TRUE(co_await until([&] { return srv.table->ignored() >= 2; }));
        EXPECT_NE(ignored.wait_for(0s), std::future_status::ready) << "answered";
        // One more refusal is due; the dialler's next copy gets it.
        rig.clock.advance(kRefusalEvery);
        EXPECT_TRUE(
            co_await until([&] { return ignored.wait_for(0s) == std::future_status::ready; }));
        if (ignored.wait_for(0s) == std::future_status::ready) {
            EXPECT_FALSE(ignored.get());
        }
        EXPECT_EQ(srv.endpoint.test_retries_sent(), retries);
        EXPECT_EQ(srv.table->evictions(), 0u);
        elsewhere.join();
        co_await client.close();
        co_await srv.shutdown();
        co_return 0;
    });
}

// A handshake that stalls holds its place only until a newcomer needs it.
TEST(ServerRun, StalledHandshakeGivesWayToANewcomer) {
    Rig rig;
    run_async<int>([&]() -> asio::awaitable<int> {
        auto srv = co_await start(rig.config(1));
        auto client = dir_client();
        const int mute = co_await stall_handshake(srv, client);
        EXPECT_TRUE(co_await until([&] { return srv.table->free() == 0; }));
        rig.clock.advance(1s);
        auto c = co_await client.connect(addr_of(srv), "plumtrove-dir/1");
        EXPECT_TRUE(c) << c.error().full();
        if (c) {
            EXPECT_TRUE(is_info(co_await ask(*c, info())));
        }
        EXPECT_EQ(srv.table->evictions(), 1u);
        EXPECT_EQ(srv.shared->connections.load(), 1u);
        ::close(mute);
        co_await client.close();
        co_await srv.shutdown();
        co_return 0;
    });
}

// Two places: the first attempt is admitted at once, the second (one
// place left, half or fewer) after a Retry, the third (no place, and no one
// idle long enough to give way) refused after its Retry: only a proven
// address may make room.
TEST(ServerRun, RetryAtHalfThePlacesAndRefusalAtNone) {
    Rig rig;
    run_async<int>([&]() -> asio::awaitable<int> {
        auto srv = co_await start(rig.config(2));
        auto client = dir_client();
        auto first = co_await client.connect(addr_of(srv), "plumtrove-dir/1");
        EXPECT_TRUE(first);
        EXPECT_EQ(srv.endpoint.test_retries_sent(), 0u);
        auto second = co_await client.connect(addr_of(srv), "plumtrove-dir/1");
        EXPECT_TRUE(second) << second.error().full();
        EXPECT_EQ(srv.endpoint.test_retries_sent(), 1u);
        EXPECT_TRUE(is_info(co_await ask(*second, info())));
        const auto t0 = std::chrono::steady_clock::now();
        auto third = co_await client.connect(addr_of(srv), "plumtrove-dir/1");
        EXPECT_FALSE(third);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "refused at once";
        EXPECT_EQ(srv.endpoint.test_retries_sent(), 2u);
        // A connection that ends gives its place back.
        first->close(0, "done");
        EXPECT_TRUE(co_await until([&] { return srv.table->free() == 1; }));
        auto fourth = co_await client.connect(addr_of(srv), "plumtrove-dir/1");
        EXPECT_TRUE(fourth);
        EXPECT_EQ(srv.endpoint.test_retries_sent(), 3u);
        co_await client.close();
        co_await srv.shutdown();
        co_return 0;
    });
}

TEST(ServerRun, StartFailuresReleaseWhatWasTaken) {
    Rig rig;
    run_async<int>([&]() -> asio::awaitable<int> {
        auto ex = co_await asio::this_coro::executor;
        auto srv = co_await start(rig.config());
        auto second = co_await run(rig.config(), ex);
        EXPECT_FALSE(second);
        if (!second) {
            EXPECT_EQ(second.error().message(),
                      "another pt-server is already using " + (rig.dir.path() / "data").string());
        }
        // The first still serves.
        auto client = dir_client();
        auto c = co_await client.connect(addr_of(srv), "plumtrove-dir/1");
        EXPECT_TRUE(c && is_info(co_await ask(*c, info())));

        // A taken port.
        auto cfg = rig.config();
        cfg.data_dir = rig.dir.path() / "other";
        cfg.port = srv.endpoint.bound_sockets()[0].port();
        auto taken = co_await run(cfg, ex);
        EXPECT_FALSE(taken);
        if (!taken) {
            EXPECT_TRUE(taken.error().message().starts_with("cannot start the network endpoint: "))
                << taken.error().full();
        }
        // Its folder is free again: the lock went with the failure.
        cfg.port.reset();
        auto third = co_await run(cfg, ex);
        EXPECT_TRUE(third);
        if (third)
            co_await third->shutdown();

        // A file where the folder should be.
        std::ofstream(rig.dir.path() / "file") << "x";
        cfg.data_dir = rig.dir.path() / "file";
        auto file = co_await run(cfg, ex);
        EXPECT_FALSE(file);
        if (!file) {
            EXPECT_EQ(file.error().message(), "cannot create " + cfg.data_dir.string());
        }
        co_await client.close();
        co_await srv.shutdown();
        co_return 0;
    });
}

}  // namespace
}  // namespace pt_server::server
