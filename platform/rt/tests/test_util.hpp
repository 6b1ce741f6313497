// Helpers for the run-time tests: run a coroutine to its end on a fresh
// io_context with a number of worker threads.
#pragma once

#include <functional>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace pt_rt_test {

namespace asio = boost::asio;

template <typename T>
T run(std::function<asio::awaitable<T>()> body, int threads = 1) {
    asio::io_context ctx(threads);
    auto fut = asio::co_spawn(ctx, body(), asio::use_future);
    std::vector<std::thread> ts;
    for (int i = 1; i < threads; ++i)
        ts.emplace_back([&] { ctx.run(); });
    ctx.run();
    for (auto& t : ts)
        t.join();
    return fut.get();
}

// Lets other ready handlers run before continuing.
inline asio::awaitable<void> yield() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Yields until `cond` holds (bounded, so a broken test fails instead of hanging).
inline asio::awaitable<bool> settle(std::function<bool()> cond, int max_rounds = 100000) {
    for (int i = 0; i < max_rounds; ++i) {
        if (cond())
            co_return true;
        co_await yield();
    }
    co_return cond();
}

}  // namespace pt_rt_test
