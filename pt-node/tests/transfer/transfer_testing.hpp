// Helpers for the transfer and queue tests: waiting for something another
// thread does (a blocking-pool write, a task reaching its timer), and file
// contents as bytes.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "time.hpp"

namespace pt_node::testing {

// Polls `cond` on the real clock until it holds or `limit` passes; returns
// whether it held. For work that finishes on other threads (the blocking
// pool), where yielding alone cannot tell how long to wait.
inline boost::asio::awaitable<bool> eventually(
    std::function<bool()> cond, std::chrono::seconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            co_return false;
        co_await pt_rt::sleep(std::chrono::milliseconds(1));
    }
    co_return true;
}

// Random-looking bytes that differ per seed.
inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
    std::vector<std::uint8_t> out(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return out;
}

}  // namespace pt_node::testing
