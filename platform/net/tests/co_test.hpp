// Shared by the endpoint tests: running a coroutine test body with a time
// limit, and accepting one connection.
#pragma once

#include "endpoint.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

// gtest's ASSERT_* return from the function; in a coroutine that must be co_return.
#define CO_ASSERT(c)                    \
    if (!(c)) {                         \
        ADD_FAILURE() << "failed: " #c; \
        co_return;                      \
    }

namespace pt_net::test {

// Runs a test body on its own io_context with two threads, failing after
// `limit` instead of hanging. A hung body still holds state in its
// coroutines, so the process exits at once; `on_timeout` runs first (for
// what must not outlive the process, such as network namespaces).
template <typename F>
void run_body(F body, std::chrono::seconds limit, const std::function<void()>& on_timeout = {}) {
    boost::asio::io_context io;
    auto fut = boost::asio::co_spawn(io, body(), boost::asio::use_future);
    std::thread t1([&] { io.run(); });
    std::thread t2([&] { io.run(); });
    if (fut.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "test body timed out";
        if (on_timeout)
            on_timeout();
        std::_Exit(1);
    }
    t1.join();
    t2.join();
    fut.get();
}

// Accepts one attempt and completes its handshake.
inline Task<pt_base::Result<Connection>> accept_one(Endpoint ep) {
    auto in = co_await ep.accept();
    if (!in)
        co_return std::unexpected(in.error());
    co_return co_await in->accept();
}

}  // namespace pt_net::test
