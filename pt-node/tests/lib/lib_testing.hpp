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
inline boost::asio::awaitable<bool> eventually(std::function<bool()> cond,
                                               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            co_return false;
        co_await pt_rt::sleep(std::chrono::milliseconds(1));
    }
    co_return true;
}

}  // namespace pt_node::testing
