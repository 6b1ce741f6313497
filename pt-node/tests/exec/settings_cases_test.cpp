// The executor's settings, share, history and export cases.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "conn/conn_state.hpp"
#include "core/portable.hpp"
#include "exec/exec.hpp"
#include "exec_testing.hpp"
#include "shares/shares_state.hpp"
#include "task.hpp"
#include "transfer/history.hpp"

namespace pt_node::exec::testing {
namespace {

using api::Command;
using api::Event;

EventPred problem_starting(std::string text) {
    return [text = std::move(text)](const Event& e) {
        auto* n = e.as<Event::Notice>();
        return n && n->text.starts_with(text) && n->level == api::kNoticeProblem && !n->room;
    };
}

std::string audit_text(core::Core& core) {
    if (!core.log)
        return {};
    core.log->flush();
    std::string all;
    for (const auto& entry : fs::directory_iterator(core.log->dir()))
        if (entry.path().filename().string().starts_with("audit"))
            all += pt_test::read_file(entry.path());
    return all;
}

// Download folder, log level, limits, and the transfer history's clear and
// export, each through the channel pair.
TEST(ExecSettingsTest, FolderLevelLimitsAndHistory) {
    Node n;
    run_co(
        [&]() -> boost::asio::awaitable<void> {
            PT_CO_ASSERT(co_await n.start("ann"));
            auto& core = *n.core();
            auto saved = [&] { return core.state.with([](core::State& s) { return s.persist; }); };

            // The default folder is stored as not custom; any other, even
            // one that does not exist, as custom, and nothing is created.
            struct FolderCase {
                fs::path path;
                bool custom;
            };
            for (const auto& c : {FolderCase{n.root.path() / "elsewhere" / "deep", true},
                                  FolderCase{portable::default_incoming(n.data()), false}}) {
                const auto from = n.mark();
                n.send(Command::SetDownloadDir{c.path});
                auto id = co_await n.wait(is<Event::Identity>(), from);
                PT_CO_ASSERT(id);
                EXPECT_EQ(id->as<Event::Identity>()->download_dir, c.path);
                EXPECT_EQ(saved().download_dir, c.path);
                EXPECT_EQ(saved().download_dir_custom, c.custom);
            }
            EXPECT_FALSE(fs::exists(n.root.path() / "elsewhere"));

            // A filter the parser refuses leaves the level as it was.
            if (core.log) {
                const std::string level = core.log->level();
                const auto from = n.mark();
                n.send(Command::SetLogLevel{"pt_node=loudest"});
                EXPECT_TRUE(
                    co_await n.wait(problem_starting("not a valid log level or filter: "), from));
                EXPECT_EQ(core.log->level(), level);
            }

            // Limits: stored, applied, audited and answered; 0 means none.
            for (auto [up, down] : {std::pair<std::uint64_t, std::uint64_t>{1000, 2000}, {0, 0}}) {
                const auto from = n.mark();
                n.send(Command::SetLimits{up, down});
                auto limits = co_await n.wait(is<Event::Limits>(), from);
                PT_CO_ASSERT(limits);
                EXPECT_EQ(*limits->as<Event::Limits>(), (Event::Limits{up, down}));
                EXPECT_EQ(saved().up_limit_bps, up);
                EXPECT_EQ(saved().down_limit_bps, down);
                EXPECT_EQ(core.conn.up_limit.rate(), up);
                EXPECT_EQ(core.conn.down_limit.rate(), down);
            }
            if (core.log)
                EXPECT_NE(audit_text(core).find("bandwidth limits changed"), std::string::npos);

            // One finished transfer in the history: exported, then cleared.
            transfer::TransferNote note{
                .name = "a.bin", .id = 5, .peer = core.public_key, .size = 3};
            transfer::tlog_start(core, note);
            transfer::tlog_end(core, note, 3, 0.5f, "done", "", std::nullopt);
            auto from = n.mark();
            n.send(Command::ExportTransferLog{n.root.path() / "missing" / "log.csv"});
            EXPECT_TRUE(
                co_await n.wait(problem_starting("could not export the transfers log: "), from));
            const fs::path csv = n.root.path() / "log.csv";
            n.send(Command::ExportTransferLog{csv});
            EXPECT_TRUE(co_await n.wait(notice("Exported 1 transfers to " + csv.string()), from));
            EXPECT_TRUE(fs::exists(csv));

            from = n.mark();
            n.send(Command::ClearTransferLog{});
            auto rows = co_await n.wait(is<Event::TransferLog>(), from);
            PT_CO_ASSERT(rows);
            EXPECT_EQ(*rows->as<Event::TransferLog>(), (Event::TransferLog{{}, 0}));
            if (core.log)
                EXPECT_NE(audit_text(core).find("transfers log cleared by the user"),
                          std::string::npos);
            EXPECT_TRUE(co_await n.stop());
        },
        std::chrono::seconds(60), 4);
}

// Without a logging handle the level cannot change; two limit changes at
// once never mix their stored values, rates and events.
TEST(ExecSettingsTest, NoLoggingAndConcurrentLimits) {
    pt_node::testing::CoreFixture f({.no_endpoint = true});
    run_co(
        [&]() -> boost::asio::awaitable<void> {
            Command level = Command::SetLogLevel{"debug"};
            co_await handle_command(f.core, std::move(level));
            auto events = f.drain();
            PT_CO_ASSERT(events.size() == 1u);
            EXPECT_EQ(events[0], Event(Event::Notice{"logging is not active in this process",
                                                     api::kNoticeProblem, std::nullopt}));

            auto ex = co_await boost::asio::this_coro::executor;
            std::vector<pt_rt::Task<void>> tasks;
            for (std::uint64_t i = 1; i <= 16; ++i)
                tasks.push_back(pt_rt::spawn(ex, handle_command(f.core, Command::SetLimits{i, i})));
            for (auto& t : tasks)
                (void)co_await t.join();
            events = f.drain();
            std::vector<Event::Limits> limits;
            for (auto& e : events)
                if (auto* l = e.as<Event::Limits>())
                    limits.push_back(*l);
            PT_CO_ASSERT(limits.size() == 16u);
            for (const auto& l : limits)
                EXPECT_EQ(l.up_bps, l.down_bps);
            const auto last = limits.back().up_bps;
            f.core->state.with([&](core::State& s) {
                EXPECT_EQ(s.persist.up_limit_bps, last);
                EXPECT_EQ(s.persist.down_limit_bps, last);
            });
            EXPECT_EQ(f.core->conn.up_limit.rate(), last);
            EXPECT_EQ(f.core->conn.down_limit.rate(), last);
        },
        std::chrono::seconds(30), 4);
}

// Previews, refusals, and the order of share creation and removal.
TEST(ExecSharesTest, EmptyFolderRefusalsAndOrder) {
    Node n;
    const fs::path empty = n.root.path() / "empty";
    fs::create_directories(empty);
    const fs::path small = n.root.path() / "small";
    fs::create_directories(small);
    pt_test::write_file(small / "one.txt", "one");
    const fs::path bigger = n.root.path() / "bigger";
    fs::create_directories(bigger);
    for (int i = 0; i < 40; ++i)
        pt_test::write_file(bigger / ("f" + std::to_string(i) + ".bin"),
                            std::string(256 * 1024, char('a' + i % 26)));
    run_co(
        [&]() -> boost::asio::awaitable<void> {
            PT_CO_ASSERT(co_await n.start("ann"));
            auto from = n.mark();
            n.send(Command::CreateRoom{"den"});
            auto joined = co_await n.wait(is<Event::RoomJoined>(), from);
            PT_CO_ASSERT(joined);
            const api::RoomId room = joined->as<Event::RoomJoined>()->info.id;

            // An empty folder previews as 0 files; only sharing refuses it.
            from = n.mark();
            n.send(Command::PreviewShare{empty, false});
            auto preview = co_await n.wait(is<Event::SharePreview>(), from);
            PT_CO_ASSERT(preview);
            EXPECT_EQ(preview->as<Event::SharePreview>()->path, empty);
            EXPECT_EQ(preview->as<Event::SharePreview>()->files, 0u);
            n.send(Command::CreateShare{room, empty, false});
            EXPECT_TRUE(co_await n.wait(
                problem_starting(
                    "there is nothing to share in there (empty folder, or everything was hidden)"),
                from));
            // A room the node is not in is refused before the path is looked at.
            api::RoomId other;
            other.bytes.fill(3);
            n.send(Command::CreateShare{other, n.root.path() / "no such folder", false});
            EXPECT_TRUE(co_await n.wait(problem_starting("you are not in that room"), from));

            // An Unshare sent while a CreateShare runs waits for it.
            from = n.mark();
            n.send(Command::CreateShare{room, small, false});
            auto first = co_await n.wait(is<Event::Share>(), from, 20ms);
            PT_CO_ASSERT(first);
            const api::ShareId first_id = first->as<Event::Share>()->info.id;
            from = n.mark();
            n.send(Command::CreateShare{room, bigger, false});
            n.send(Command::Unshare{first_id});
            auto gone = co_await n.wait(is<Event::ShareGone>(), from, 20ms);
            PT_CO_ASSERT(gone);
            std::optional<std::size_t> made, removed;
            for (std::size_t i = from; i < n.seen.size(); ++i) {
                if (!made && n.seen[i].is<Event::Share>())
                    made = i;
                if (!removed && n.seen[i].is<Event::ShareGone>())
                    removed = i;
            }
            PT_CO_ASSERT(made && removed);
            EXPECT_LT(*made, *removed);
            EXPECT_TRUE(co_await n.stop());
        },
        std::chrono::seconds(60), 4);
}

// A shutdown while a large share is hashed gives the creation 3 s, then
// cuts it off: no share appears and Stopped comes last.
TEST(ExecSharesTest, ShutdownDuringALargeShare) {
    Node n;
    const fs::path large = n.root.path() / "large";
    fs::create_directories(large);
    for (int i = 0; i < 16; ++i) {
        // Sparse: no disk space, but every byte is read and hashed. Large
        // enough that hashing them takes far longer in real time than the
        // 3 s grace takes to pass on the node's clock, even on a busy machine
        // (the hashing is cancelled at the cut-off, so the size costs nothing).
        std::ofstream(large / ("big" + std::to_string(i) + ".bin"), std::ios::binary);
        fs::resize_file(large / ("big" + std::to_string(i) + ".bin"), 1ull << 34);
    }
    run_co(
        [&]() -> boost::asio::awaitable<void> {
            PT_CO_ASSERT(co_await n.start("ann"));
            auto from = n.mark();
            n.send(Command::CreateRoom{"den"});
            auto joined = co_await n.wait(is<Event::RoomJoined>(), from);
            PT_CO_ASSERT(joined);
            n.send(Command::CreateShare{joined->as<Event::RoomJoined>()->info.id, large, false});
            PT_CO_ASSERT(co_await n.wait(is<Event::ShareProgress>(), from));
            const auto before = n.run.clock.now();
            from = n.mark();
            n.send(Command::Shutdown{});
            auto stopped = co_await n.wait(is<Event::Stopped>(), from, 100ms, 60s);
            PT_CO_ASSERT(stopped);
            // The 3 s given to the share worker passed on the node's clock.
            EXPECT_GE(n.run.clock.now() - before, std::chrono::seconds(3));
            // Nothing follows Stopped (the share's worker may still be
            // winding down on the blocking pool).
            EXPECT_TRUE(co_await n.time().co_idle(30s, false));
            n.collect();
            EXPECT_TRUE(n.seen.back().is<Event::Stopped>()) << pt_node::testing::CoreFixture::show(
                {n.seen.begin() + static_cast<std::ptrdiff_t>(from), n.seen.end()});
            for (std::size_t i = from; i < n.seen.size(); ++i)
                EXPECT_FALSE(n.seen[i].is<Event::Share>());
            EXPECT_TRUE(n.core()->shares.records.with([](auto& l) { return l.empty(); }));
            co_await n.finish_timers();
        },
        std::chrono::seconds(90), 4);
}

}  // namespace
}  // namespace pt_node::exec::testing
