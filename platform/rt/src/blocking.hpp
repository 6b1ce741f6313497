// Blocking pool: runs blocking work (disk, hashing, search) on threads of its
// own, never on the run time's workers, and hands the outcome back to the
// awaiting coroutine as a value.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error.hpp"
#include "oneshot.hpp"
#include "spawned.hpp"

namespace pt_rt {

class BlockingPool {
  public:
    // Threads are started on demand, up to `max_threads`, and kept.
    explicit BlockingPool(std::size_t max_threads = 64);
    // Runs what is queued, then joins the threads.
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    void submit(std::move_only_function<void()> job);
    std::size_t threads() const;
    // Jobs queued or running: tests and fuzz harnesses use it (with
    // `submitted`) to know that no blocking work is still under way. A job
    // counts until it has returned, so its result has been handed back
    // (its waiter woken) by the time it no longer counts.
    std::size_t busy() const;
    // Jobs submitted since the pool was made.
    std::uint64_t submitted() const;

  private:
    void work();

    const std::size_t max_threads_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::move_only_function<void()>> jobs_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    std::size_t running_ = 0;
    std::uint64_t submitted_ = 0;
    bool stop_ = false;
};

// The process-wide pool used by spawn_blocking(f).
BlockingPool& default_blocking_pool();

// Runs `f` on the pool and gives its value, or an error carrying the text of
// the exception it threw. A waiter that gives up (time limit, abort) leaves
// the job running; its result is then dropped.
template <typename F>
boost::asio::awaitable<pt_base::Result<std::invoke_result_t<F>>> spawn_blocking(BlockingPool& pool,
                                                                                F f) {
    using R = std::invoke_result_t<F>;
    auto [tx, rx] = oneshot<pt_base::Result<R>>();
    pool.submit([tx = std::move(tx), f = std::move(f)]() mutable {
        auto run = [&]() -> pt_base::Result<R> {
            try {
                if constexpr (std::is_void_v<R>) {
                    f();
                    return {};
                } else {
                    return f();
                }
            } catch (...) {
                return std::unexpected(pt_base::Error(detail::describe(std::current_exception())));
            }
        };
        auto out = run();
        (void)tx.send(std::move(out));
    });
    auto r = co_await rx.recv();
    if (!r)
        co_return pt_base::fail("blocking pool shut down before the job ran");
    co_return std::move(*r);
}

template <typename F>
boost::asio::awaitable<pt_base::Result<std::invoke_result_t<F>>> spawn_blocking(F f) {
    co_return co_await spawn_blocking(default_blocking_pool(), std::move(f));
}

}  // namespace pt_rt
