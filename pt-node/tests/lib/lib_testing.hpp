// Helpers for the tests of the node's start-up, loop and tasks.
#pragma once

#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "node_testing.hpp"
#include "time.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "api/api.hpp"
#include "core/core.hpp"
#include "core/env.hpp"
#include "log_fixture.hpp"
#include "node/node.hpp"

namespace pt_node::testing {

// A node started in a test, on a ManualClock, bound to 127.0.0.1.
struct RunningNode {
    pt_rt::ManualClock clock;
    std::shared_ptr<pt_log::ManualClock> wall = std::make_shared<pt_log::ManualClock>(
        std::chrono::system_clock::time_point(std::chrono::seconds(1'704'067'200)));
    std::shared_ptr<core::MapEnv> env = std::make_shared<core::MapEnv>();
    NodeChannels channels;
    std::shared_ptr<core::Core> core;
    // Moves `clock` while the node is idle.
    pt_rt::testing::VirtualTime time{clock};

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

    // Events up to and including the first `V`; fails after a real-time
    // limit. With `advance_clock`, the clock moves to the next deadline
    // whenever the node is idle (the events it sends count as work).
    template <typename V>
    boost::asio::awaitable<std::vector<api::Event>> until_event(bool advance_clock = false) {
        std::vector<api::Event> out;
        bool found = false;
        const auto take = [&] {
            while (!found) {
                auto e = channels.events.try_recv();
                if (!e)
                    break;
                found = e->template is<V>();
                out.push_back(std::move(*e));
            }
            return found;
        };
        pt_rt::testing::VirtualTime vt(clock, {.activity = [&] { return out.size(); }});
        const std::string what = std::string("a ") + typeid(V).name() + " event";
        if (advance_clock)
            (void)co_await vt.co_run_until(take, what, {.limit = std::chrono::seconds(20)});
        else
            (void)co_await vt.co_wait_for(take, what);
        co_return out;
    }

    // Sends Shutdown and runs the clock until Stopped.
    boost::asio::awaitable<std::vector<api::Event>> stop() {
        (void)channels.commands.send(api::Command::Shutdown{});
        co_return co_await until_event<api::Event::Stopped>(true);
    }
};

}  // namespace pt_node::testing
