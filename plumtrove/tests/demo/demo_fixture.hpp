#pragma once

// A demo world driven by hand: fixed wall time, its own temporary folder for
// the log folder, and the events each step sent, read off the channel.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../temp_dir.hpp"
#include "api/api_json.hpp"
#include "clock.hpp"
#include "demo/demo.hpp"

namespace plumtrove::demo::test {

namespace api = pt_node::api;

// 2026-01-02T03:04:05.678Z: chat times, invite expiries and the history.
inline constexpr std::uint64_t kNowMs = 1'767'323'045'678;

inline std::string kinds(const std::vector<api::Event>& events) {
    std::string out;
    for (const auto& e : events) {
        if (!out.empty())
            out += ' ';
        out += api::name_of(e);
    }
    return out;
}

// Every event on one line each, for failure messages.
inline std::string dump(const std::vector<api::Event>& events) {
    std::string out;
    for (const auto& e : events)
        out += api::to_json(e) + "\n";
    return out;
}

template <typename V>
std::vector<V> only(const std::vector<api::Event>& events) {
    std::vector<V> out;
    for (const auto& e : events) {
        if (const V* v = e.as<V>())
            out.push_back(*v);
    }
    return out;
}

struct World {
    std::shared_ptr<pt_log::ManualClock> wall =
        std::make_shared<pt_log::ManualClock>(pt_log::TimePoint(std::chrono::milliseconds(kNowMs)));
    plumtrove::test::TempDir tmp;
    api::EventRx rx;
    std::unique_ptr<Demo> demo;
    std::vector<api::Event> opening;

    // A started world unless `start` is false.
    explicit World(bool start = true, std::optional<std::filesystem::path> home = std::nullopt) {
        auto [tx, r] = api::event_channel();
        rx = std::move(r);
        Settings s;
        s.wall = wall;
        s.home = std::move(home);
        s.temp_dir = tmp.path();
        demo = std::make_unique<Demo>(std::move(tx), std::move(s));
        if (start) {
            demo->start();
            opening = drain();
        }
    }

    std::vector<api::Event> drain() {
        std::vector<api::Event> out;
        while (auto e = rx.try_recv())
            out.push_back(std::move(*e));
        return out;
    }
    std::vector<api::Event> send(api::Command c) {
        demo->command(std::move(c));
        return drain();
    }
    std::vector<api::Event> tick(int n = 1) {
        for (int i = 0; i < n; ++i)
            demo->on_tick();
        return drain();
    }
    // Ticks until the counter reaches `t`; the events of those ticks.
    std::vector<api::Event> tick_to(std::uint64_t t) {
        std::vector<api::Event> out;
        while (demo->tick() < t) {
            auto e = tick();
            out.insert(out.end(), e.begin(), e.end());
        }
        return out;
    }
    std::optional<api::Event::Notice> last_notice(const std::vector<api::Event>& events) const {
        auto n = only<api::Event::Notice>(events);
        if (n.empty())
            return std::nullopt;
        return n.back();
    }
};

}  // namespace plumtrove::demo::test
