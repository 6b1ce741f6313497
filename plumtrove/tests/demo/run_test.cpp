// The demo task on a real executor, with the tick timer on virtual time.
#include "demo/run.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "demo_fixture.hpp"
#include "node_testing.hpp"
#include "time.hpp"

namespace plumtrove::demo {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace test;
using namespace std::chrono_literals;
using asio::awaitable;
using E = api::Event;
using C = api::Command;

// run_co uses two threads: the client and the demo task side by side.
struct Loop {
    pt_rt::ManualClock clock;
    plumtrove::test::TempDir tmp;

    Settings settings() {
        Settings s;
        s.clock = &clock;
        s.wall = std::make_shared<pt_log::ManualClock>(
            pt_log::TimePoint(std::chrono::milliseconds(kNowMs)));
        s.temp_dir = tmp.path();
        return s;
    }
};

// The next event, nothing at the channel's end; a failure after 10 s.
awaitable<std::optional<api::Event>> next(api::EventRx& rx) {
    auto r = co_await rx.recv_for(10s);
    EXPECT_TRUE(r.has_value()) << "no event within 10 s";
    co_return r ? std::move(*r) : std::nullopt;
}

// Events up to and including the first for which `stop` holds.
awaitable<std::vector<api::Event>> read_until(api::EventRx& rx,
                                              std::function<bool(const api::Event&)> stop) {
    std::vector<api::Event> out;
    while (auto e = co_await next(rx)) {
        out.push_back(std::move(*e));
        if (stop(out.back()))
            break;
    }
    co_return out;
}

awaitable<std::vector<api::Event>> read_to_end(api::EventRx& rx) {
    co_return co_await read_until(rx, [](const api::Event&) { return false; });
}

bool is_first_tick(const api::Event& e) {
    const auto* t = e.as<E::Transfer>();
    return t && t->info.done == 7'500'000;
}

TEST(DemoLoop, OpeningThenTheFirstTickAtOnceThenShutdown) {
    Loop l;
    pt_node::testing::run_co([&]() -> awaitable<void> {
        auto [tx, rx] = start(co_await asio::this_coro::executor, l.settings());
        // The virtual clock never moves: the first tick must not wait for it.
        const auto first = co_await read_until(rx, is_first_tick);
        EXPECT_EQ(first.size(), 27u) << dump(first);
        EXPECT_TRUE(first.front().is<E::Identity>());
        EXPECT_TRUE(first[25].is<E::RelayOnly>());
        const fs::path dir = only<E::LogInfo>(first).at(0).dir;
        struct stat st {};
        EXPECT_EQ(::lstat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);

        // A link planted in the folder to an outside file.
        l.tmp.write("precious.txt", "keep me");
        fs::create_symlink(l.tmp.path() / "precious.txt", dir / "link");

        EXPECT_TRUE(tx.send(C::NetCheck{}).has_value());
        EXPECT_TRUE(tx.send(C::Shutdown{}).has_value());
        const auto rest =
            co_await read_until(rx, [](const api::Event& e) { return e.is<E::Stopped>(); });
        EXPECT_EQ(kinds(rest), "NetCheck Stopped");
        // The client exits as soon as it reads Stopped: the folder is gone.
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir)));
        EXPECT_EQ(l.tmp.read("precious.txt"), "keep me");
        // Then the end, and nobody answers any more.
        EXPECT_EQ(co_await next(rx), std::nullopt);
        EXPECT_TRUE(co_await pt_node::testing::settle([&] { return tx.is_closed(); }));
        EXPECT_FALSE(tx.send(C::NetCheck{}).has_value());
    });
}

TEST(DemoLoop, DroppingTheCommandSenderEndsWithoutStopped) {
    Loop l;
    pt_node::testing::run_co([&]() -> awaitable<void> {
        auto [tx, rx] = start(co_await asio::this_coro::executor, l.settings());
        const auto first = co_await read_until(rx, is_first_tick);
        const fs::path dir = only<E::LogInfo>(first).at(0).dir;
        tx.send(C::SetLimits{1, 2});
        tx.close();
        const auto rest = co_await read_to_end(rx);
        EXPECT_EQ(kinds(rest), "Limits");
        EXPECT_FALSE(fs::exists(dir));
    });
}

TEST(DemoLoop, ADroppedEventReceiverDoesNotStopIt) {
    Loop l;
    pt_node::testing::run_co([&]() -> awaitable<void> {
        auto [tx, rx] = start(co_await asio::this_coro::executor, l.settings());
        { auto gone = std::move(rx); }
        for (int i = 0; i < 5; ++i) {
            EXPECT_TRUE(tx.send(C::CreateRoom{"r"}).has_value());
            l.clock.advance(250ms);
            co_await pt_node::testing::yield_now();
        }
        EXPECT_FALSE(tx.is_closed());
        tx.send(C::Shutdown{});
        // The task ran to the shutdown: its command receiver is gone, and so
        // is the log folder.
        EXPECT_TRUE(co_await pt_node::testing::settle([&] { return tx.is_closed(); }));
        EXPECT_TRUE(l.tmp.entries().empty());
    });
}

TEST(DemoLoop, CommandsInOrderNeverCutByATick) {
    Loop l;
    pt_node::testing::run_co([&]() -> awaitable<void> {
        auto [tx, rx] = start(co_await asio::this_coro::executor, l.settings());
        co_await read_until(rx, is_first_tick);
        // Ticks and commands ready together, many times over.
        l.clock.advance(5s);
        for (int i = 0; i < 20; ++i)
            tx.send(C::SetNick{"n" + std::to_string(i)});
        l.clock.advance(5s);
        tx.send(C::Shutdown{});
        const auto ev = co_await read_to_end(rx);
        int next_nick = 0;
        for (std::size_t i = 0; i < ev.size(); ++i) {
            const auto* n = ev[i].as<E::Notice>();
            if (!n || !n->text.starts_with("You are now known as"))
                continue;
            EXPECT_EQ(n->text, "You are now known as n" + std::to_string(next_nick++) + " (demo).");
            // Its two room updates come right before it.
            EXPECT_TRUE(i >= 2 && ev[i - 1].is<E::RoomUpdated>() && ev[i - 2].is<E::RoomUpdated>())
                << dump(ev);
        }
        EXPECT_EQ(next_nick, 20);
        EXPECT_TRUE(ev.back().is<E::Stopped>());
        // The upload to carol finished on the way: ticks ran between commands.
        EXPECT_FALSE(only<E::Transfer>(ev).empty());
    });
}

}  // namespace
}  // namespace plumtrove::demo
