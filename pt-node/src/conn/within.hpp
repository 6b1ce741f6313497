// Network steps under a time limit that also end at once when the node
// shuts down, and starting tasks from code that has no executor of its own.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/core.hpp"
#include "select.hpp"
#include "spawned.hpp"
#include "time.hpp"

namespace pt_node::conn {

// How a limited step ended: its value, or none when the limit passed
// (`stopped` false) or the shutdown came first (`stopped` true).
template <typename T>
struct Within {
    std::optional<T> value;
    bool stopped = false;
};

// Runs `op` as a child until it ends, `limit` passes on Core.clock, or the
// shutdown is raised. A child cut short is cancelled and awaited, so what
// it owns is released before this returns; `op` must own its data.
template <typename T>
boost::asio::awaitable<Within<T>> within(core::Core& core, pt_rt::Duration limit,
                                         boost::asio::awaitable<T> op) {
    auto shutdown = core.shutdown.subscribe();
    if (shutdown.borrow())
        co_return Within<T>{std::nullopt, true};
    auto child =
        pt_rt::detail::Spawned<T>::start(co_await boost::asio::this_coro::executor, std::move(op));
    pt_rt::detail::AbortUnlessDone guard(child);
    auto r = co_await pt_rt::select(child->on_done(), pt_rt::after(limit, core.clock),
                                    shutdown.on_changed());
    if (r.index() != 0) {
        child->abort();
        co_await pt_rt::wait_one(child->on_done());
        auto out = child->take();
        // It finished anyway: its value is not lost.
        if (!out.error && out.value)
            co_return Within<T>{std::move(*out.value), false};
        co_return Within<T>{std::nullopt, r.index() == 2};
    }
    auto out = child->take();
    if (out.error)
        std::rethrow_exception(out.error);
    co_return Within<T>{std::move(*out.value), false};
}

// Starts `make(handle)` as a detached task on the node's executor (see
// Core.conn.task_home). False, and nothing started, when no home is set or the
// Core is already going away.
bool spawn_task(
    core::Core& core,
    const std::function<boost::asio::awaitable<void>(std::shared_ptr<core::Core>)>& make);

}  // namespace pt_node::conn
