// Helpers for the tests of the node's start-up, loop and tasks.
#pragma once

#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "clock.hpp"
#include "time.hpp"

namespace pt_node::testing {

// Waits in real time (work on the blocking pool takes real time even when
// the node runs on a ManualClock) until `cond` holds; false after `limit`.
inline boost::asio::awaitable<bool> eventually(
    std::function<bool()> cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            co_return false;
        co_await pt_rt::sleep(std::chrono::milliseconds(1));
    }
    co_return true;
}

}  // namespace pt_node::testing

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "api.hpp"
#include "core/core.hpp"
#include "core/env.hpp"
#include "log_fixture.hpp"
#include "node.hpp"

namespace pt_node::testing {

// A node started in a test, on a ManualClock, bound to 127.0.0.1.
struct RunningNode {
    pt_rt::ManualClock clock;
    std::shared_ptr<pt_log::ManualClock> wall = std::make_shared<pt_log::ManualClock>(
        std::chrono::system_clock::time_point(std::chrono::seconds(1'704'067'200)));
    std::shared_ptr<core::MapEnv> env = std::make_shared<core::MapEnv>();
    NodeChannels channels;
    std::shared_ptr<core::Core> core;

    StartSeams seams() {
        return {.clock = &clock,
                .wall = wall,
                .env = env,
                .bind = pt_net::SocketAddr::v4({127, 0, 0, 1}, 0)};
    }

    // Starts the node; the error of a failed start.
    boost::asio::awaitable<pt_base::Status> start(
        NodeConfig config, std::optional<std::filesystem::path> override_dir = {}) {
        StartSeams s = seams();
        auto r = co_await start_for_test(std::move(config), std::move(override_dir), false,
                                         std::move(s));
        if (!r)
            co_return std::unexpected(std::move(r.error()));
        channels = std::move(r->channels);
        core = std::move(r->core);
        co_return pt_base::Status{};
    }

    // The events sent so far.
    std::vector<api::Event> drain() {
        std::vector<api::Event> out;
        while (auto e = channels.events.try_recv())
            out.push_back(std::move(*e));
        return out;
    }

    // Events up to and including the first `V`; fails after a real-time limit.
    template <typename V>
    boost::asio::awaitable<std::vector<api::Event>> until_event(bool advance_clock = false) {
        std::vector<api::Event> out;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end) {
            bool got = false;
            while (auto e = channels.events.try_recv()) {
                got = true;
                const bool last = e->template is<V>();
                out.push_back(std::move(*e));
                if (last)
                    co_return out;
            }
            co_await pt_rt::sleep(std::chrono::milliseconds(2));
            // Time moves only when nothing else happens (work on the
            // blocking pool takes real time).
            if (advance_clock && !got)
                clock.advance_to_next();
        }
        ADD_FAILURE() << "no " << typeid(V).name() << " event";
        co_return out;
    }

    // Sends Shutdown and runs the clock until Stopped.
    boost::asio::awaitable<std::vector<api::Event>> stop() {
        (void)channels.commands.send(api::Command::Shutdown{});
        co_return co_await until_event<api::Event::Stopped>(true);
    }
};

}  // namespace pt_node::testing
