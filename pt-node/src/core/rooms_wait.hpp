// A network wait of the join code: bounded by a deadline on the Core clock
// and cut short by the shutdown. Private to the rooms files.
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/core.hpp"
#include "select.hpp"
#include "task.hpp"
#include "time.hpp"

namespace pt_node::core::detail {

enum class WaitEnd { done, timed_out, stopping };

template <typename T>
struct Bounded {
    WaitEnd end = WaitEnd::done;
    std::optional<T> value;  // set when `end` is done
};

// Runs `op` until it ends, `at` passes or the shutdown is raised. The
// operation is cancelled and awaited in the latter two cases, so references
// it holds may point into the caller's frame. An operation that throws
// counts as timed out only past `at`; otherwise its exception is lost and
// the result is timed_out as well (the callers' operations do not throw).
template <typename T>
boost::asio::awaitable<Bounded<T>> bounded(Core& core, pt_rt::Instant at,
                                           boost::asio::awaitable<T> op) {
    Bounded<T> out;
    auto shutdown = core.shutdown.subscribe();
    if (shutdown.borrow()) {
        out.end = WaitEnd::stopping;
        co_return out;
    }
    const auto ex = co_await boost::asio::this_coro::executor;
    auto task = pt_rt::spawn(ex, pt_rt::deadline(at, std::move(op), core.clock));
    auto r = co_await pt_rt::select(task.on_join(), shutdown.on_changed());
    if (r.index() == 1) {
        task.abort();
        (void)co_await task.join();
        out.end = WaitEnd::stopping;
        co_return out;
    }
    auto joined = std::move(std::get<0>(r));
    if (!joined || !*joined) {
        out.end = WaitEnd::timed_out;
        co_return out;
    }
    out.value.emplace(std::move(**joined));
    co_return out;
}

}  // namespace pt_node::core::detail
