// Nodes started with the node's own start entry and driven only through the
// command/event channel pair, as an interface drives them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core_fixture.hpp"
#include "lib_testing.hpp"
#include "node_testing.hpp"

namespace pt_node::exec::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pt_node::testing::run_co;
using EventPred = std::function<bool(const api::Event&)>;

// Logging is process-wide and set up by the first node that starts: every
// node of this binary names the same log folder, which lives as long as
// the process.
inline const fs::path& shared_log_dir() {
    static pt_test::TempDir dir("pt_exec_logs_");
    return dir.path();
}

// One started node, its events recorded as they are read.
struct Node {
    pt_node::testing::RunningNode run;
    pt_test::TempDir root{"pt_exec_"};
    std::vector<api::Event> seen;

    fs::path data() const { return root.path() / "data"; }
    std::shared_ptr<core::Core>& core() { return run.core; }

    // Starts LAN-only on loopback, then reads the start-up snapshot.
    boost::asio::awaitable<bool> start(std::string nick) {
        run.env->set("PT_LOG_DIR", shared_log_dir().string());
        run.env->set("HOME", root.path().string());
        NodeConfig cfg{.data_dir = data(), .nick = std::move(nick), .offline = true};
        auto ok = co_await run.start(std::move(cfg));
        if (!ok) {
            ADD_FAILURE() << "start: " << ok.error().message();
            co_return false;
        }
        co_return (co_await wait([](const api::Event& e) {
            return e.is<api::Event::RelayOnly>();
        })).has_value();
    }

    // Where the next send's answers start in `seen`.
    std::size_t mark() {
        collect();
        return seen.size();
    }
    void send(api::Command c) { (void)run.channels.commands.send(std::move(c)); }
    void collect() {
        while (auto e = run.channels.events.try_recv())
            seen.push_back(std::move(*e));
    }

    // Moves the node's clock while the node is idle, counting the events it
    // sends as work.
    pt_rt::testing::VirtualTime time() {
        return pt_rt::testing::VirtualTime(run.clock, {.activity = [this] {
                                               collect();
                                               return seen.size();
                                           }});
    }

    // The first event from `from` on that `match` accepts. With `tick`, the
    // node's clock moves by it at most whenever the node is idle (timers of
    // background work); blocking work does not hold it, so that the node's
    // own limits for such work run out (a share's worker is given 3 s at
    // shutdown). Without `tick` the clock stands still.
    boost::asio::awaitable<std::optional<api::Event>> wait(EventPred match, std::size_t from = 0,
                                                           std::chrono::milliseconds tick = 0ms,
                                                           std::chrono::seconds limit = 20s) {
        std::size_t looked = from;
        std::optional<api::Event> found;
        const auto check = [&] {
            collect();
            for (; looked < seen.size(); ++looked)
                if (match(seen[looked])) {
                    found = seen[looked];
                    return true;
                }
            return false;
        };
        auto vt = time();
        const std::string what = "a matching event";
        if (tick.count() > 0)
            (void)co_await vt.co_run_until(check, what,
                                           {.step = tick, .limit = limit, .watch_pool = false});
        else
            (void)co_await vt.co_wait_for(check, what, limit);
        if (!found)
            ADD_FAILURE() << "seen:\n"
                          << pt_node::testing::CoreFixture::show(
                                 {seen.begin() + static_cast<std::ptrdiff_t>(from), seen.end()});
        co_return found;
    }

    // The events from `from` on, once the node is idle.
    boost::asio::awaitable<std::vector<api::Event>> settle(std::size_t from) {
        auto vt = time();
        const bool idle = co_await vt.co_idle();
        EXPECT_TRUE(idle);
        collect();
        co_return std::vector<api::Event>(seen.begin() + static_cast<std::ptrdiff_t>(from),
                                          seen.end());
    }

    // Shutdown through the channel; true when Stopped came last.
    boost::asio::awaitable<bool> stop() {
        const auto from = mark();
        send(api::Command::Shutdown{});
        auto stopped = co_await wait(
            [](const api::Event& e) { return e.is<api::Event::Stopped>(); }, from, 100ms);
        auto vt = time();
        const bool idle = co_await vt.co_idle();
        EXPECT_TRUE(idle);
        collect();
        co_await finish_timers();
        co_return stopped&& seen.back().is<api::Event::Stopped>();
    }

    // After Stopped: a debounced saver may be in its pause when the
    // shutdown rises; it finishes its pass (writing nothing) once its time
    // has come, and only then can the test's threads end.
    boost::asio::awaitable<void> finish_timers() {
        auto vt = time();
        (void)co_await vt.co_run_until([this] { return run.clock.pending() == 0; },
                                       "the node's last timers");
    }
};

template <typename V>
EventPred is() {
    return [](const api::Event& e) { return e.is<V>(); };
}

// A notice whose text starts with `text`.
inline EventPred notice(std::string text) {
    return [text = std::move(text)](const api::Event& e) {
        auto* n = e.as<api::Event::Notice>();
        return n && n->text.starts_with(text);
    };
}

}  // namespace pt_node::exec::testing
