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

namespace pt_node::rooms::detail {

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
boost::asio::awaitable<Bounded<T>> bounded(core::Core& core, pt_rt::Instant at,
                                           boost::asio::awaitable<T> op) {
    Bounded<T> out;
    auto shutdown = core.shutdown.subscribe();
    if (shutdown.borrow()) {
        out.end = WaitEnd::stopping;
        co_return out;
    }
    const auto ex = co_await boost::asio::this_coro::executor;
    // The operation is the task itself, so that its join waits for the
    // operation's own frame: a time limit inside the task would leave the
    // operation unwinding after the task ended when the task is aborted.
    auto task = pt_rt::spawn(ex, std::move(op));
    auto r =
        co_await pt_rt::select(task.on_join(), shutdown.on_changed(), pt_rt::until(at, core.clock));
    if (r.index() != 0) {
        task.abort();
        auto late = co_await task.join();
        if (r.index() == 1) {
            out.end = WaitEnd::stopping;
            co_return out;
        }
        // Ended anyway, winning the race against its cancellation.
        if (late) {
            out.value.emplace(std::move(*late));
            co_return out;
        }
        out.end = WaitEnd::timed_out;
        co_return out;
    }
    auto joined = std::move(std::get<0>(r));
    if (!joined) {
        out.end = WaitEnd::timed_out;
        co_return out;
    }
    out.value.emplace(std::move(*joined));
    co_return out;
}

}  // namespace pt_node::rooms::detail
