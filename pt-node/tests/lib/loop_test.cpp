#include "lib/loop.hpp"

#include <gtest/gtest.h>

#include "conn/net_settings.hpp"
#include "dir_client/dir_state.hpp"
#include "lib_testing.hpp"
#include "node_testing.hpp"

namespace pt_node::lib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::run_co;
using testing::RunningNode;

TEST(CommandLoopTest, SnapshotFirstStoppedLastNothingAfter) {
    pt_test::TempDir root("pt_loop_");
    RunningNode node;
    run_co([&]() -> boost::asio::awaitable<void> {
        {
            NodeConfig cfg{.data_dir = root.path() / "data", .nick = "ann"};
            auto ok = co_await node.start(std::move(cfg));
            PT_CO_ASSERT(ok.has_value());
        }
        const auto t0 = node.clock.now();
        (void)node.channels.commands.send(api::Command::Snapshot{});
        (void)node.channels.commands.send(api::Command::Shutdown{});
        // Read after the shutdown began: never run.
        (void)node.channels.commands.send(api::Command::Snapshot{});
        auto events = co_await node.until_event<api::Event::Stopped>(true);
        PT_CO_ASSERT(!events.empty());
        EXPECT_TRUE(events.front().is<api::Event::Identity>());
        EXPECT_TRUE(events.back().is<api::Event::Stopped>());
        // The first snapshot and the one asked for.
        int identities = 0;
        for (const auto& e : events)
            identities += e.is<api::Event::Identity>() ? 1 : 0;
        EXPECT_EQ(identities, 2);
        // No bound on the virtual time here: until_event moves the clock to
        // the next deadline whenever the node is idle, and background tasks
        // (the directory refresh) hold far deadlines that it may pass while
        // the shutdown's save runs in real time.
        (void)t0;
        EXPECT_EQ(node.core->dir.endpoint.get(), nullptr);
        EXPECT_TRUE(node.core->stopping.load());
        EXPECT_FALSE(node.core->store->is_lock_held());
        EXPECT_TRUE(node.core->endpoint.is_closed());
        // Nothing more comes, however long the clock runs.
        PT_CO_ASSERT(co_await node.time.co_advance(30s));
        PT_CO_ASSERT(co_await node.time.co_idle());
        EXPECT_TRUE(node.drain().empty());
    });
}

TEST(CommandLoopTest, DroppingEverySenderShutsDown) {
    pt_test::TempDir root("pt_loop_");
    RunningNode node;
    run_co([&]() -> boost::asio::awaitable<void> {
        {
            NodeConfig cfg{.data_dir = root.path() / "data"};
            auto ok = co_await node.start(std::move(cfg));
            PT_CO_ASSERT(ok.has_value());
        }
        node.channels.commands = {};
        auto events = co_await node.until_event<api::Event::Stopped>(true);
        PT_CO_ASSERT(!events.empty());
        EXPECT_TRUE(events.back().is<api::Event::Stopped>());
        EXPECT_FALSE(node.core->store->is_lock_held());
    });
}

// A server code that does not decode: one problem notice, then the
// directory status; nothing is stored.
TEST(CommandLoopTest, SetServerWithABadCode) {
    pt_test::TempDir root("pt_loop_");
    RunningNode node;
    run_co([&]() -> boost::asio::awaitable<void> {
        {
            NodeConfig cfg{.data_dir = root.path() / "data"};
            auto ok = co_await node.start(std::move(cfg));
            PT_CO_ASSERT(ok.has_value());
        }
        (void)co_await node.until_event<api::Event::RelayOnly>();
        (void)node.channels.commands.send(api::Command::SetServer{"pts1:nonsense"});
        auto events = co_await node.until_event<api::Event::DirStatus>();
        // The snapshot may still end with LogInfo when logging is active.
        std::erase_if(events, [](const api::Event& e) { return e.is<api::Event::LogInfo>(); });
        PT_CO_ASSERT(events.size() == 2u);
        auto* n = events[0].as<api::Event::Notice>();
        PT_CO_ASSERT(n != nullptr);
        EXPECT_TRUE(n->text.starts_with("that is not a server code: ")) << n->text;
        EXPECT_EQ(n->level, api::kNoticeProblem);
        EXPECT_EQ(events[1], api::Event(api::Event::DirStatus{}));
        EXPECT_FALSE(node.core->state.with([](core::State& s) { return s.persist.dir_server; }));
        (void)co_await node.stop();
    });
}

// A contact learnt during the goodbye wait, after the shutdown's first save
// and while the saver is still in its pause, reaches state.json through the
// final save.
TEST(CommandLoopTest, AChangeDuringTheGoodbyeWaitIsNotLost) {
    pt_test::TempDir root("pt_loop_");
    const fs::path data = root.path() / "data";
    pt_proto::sign::Seed seed{};
    seed.fill(9);
    const api::PeerKey peer = pt_proto::sign::SecretKey::from_seed(seed).public_key();
    RunningNode node;
    run_co([&]() -> boost::asio::awaitable<void> {
        {
            NodeConfig cfg{.data_dir = data};
            auto ok = co_await node.start(std::move(cfg));
            PT_CO_ASSERT(ok.has_value());
        }
        (void)co_await node.until_event<api::Event::RelayOnly>();
        PT_CO_ASSERT(!fs::exists(data / "state.json"));
        // The node's periodic tasks each hold a timer; count them once the
        // number has settled.
        std::size_t base = 0;
        PT_CO_ASSERT(co_await eventually(
            [&] {
                const auto now = node.clock.pending();
                const bool settled = now != 0 && now == base;
                base = now;
                return settled;
            },
            "the periodic tasks' timers"));
        (void)node.channels.commands.send(api::Command::Shutdown{});
        // The first save has written state.json and the goodbye wait is the
        // only timer beside those.
        PT_CO_ASSERT(co_await eventually(
            [&] { return fs::exists(data / "state.json") && node.clock.pending() == base + 1; },
            "the first save and the goodbye wait"));
        node.clock.advance(290ms);
        conn::remember_addrs(*node.core, peer, {"127.0.0.1:4000"});
        // The saver has started its 250 ms pause.
        PT_CO_ASSERT(co_await eventually([&] { return node.clock.pending() == base + 2; },
                                         "the saver's pause"));
        node.clock.advance(10ms);
        auto events = co_await node.until_event<api::Event::Stopped>();
        EXPECT_TRUE(events.back().is<api::Event::Stopped>());
        // The saver finishes its pass and writes nothing.
        const auto written = fs::last_write_time(data / "state.json");
        node.clock.advance(250ms);
        PT_CO_ASSERT(co_await node.time.co_idle());
        EXPECT_EQ(fs::last_write_time(data / "state.json"), written);
    });
    RunningNode again;
    run_co([&]() -> boost::asio::awaitable<void> {
        {
            NodeConfig cfg{.data_dir = data};
            auto ok = co_await again.start(std::move(cfg));
            PT_CO_ASSERT(ok.has_value());
        }
        auto contacts = again.core->state.with([](core::State& s) { return s.persist.contacts; });
        PT_CO_ASSERT(contacts.size() == 1u);
        EXPECT_EQ(contacts[0].id, peer.bytes);
        EXPECT_EQ(contacts[0].addrs, std::vector<std::string>{"127.0.0.1:4000"});
        (void)co_await again.stop();
    });
}

}  // namespace
}  // namespace pt_node::lib
