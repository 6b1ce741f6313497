// Shared by the endpoint tests: running a coroutine test body with a time
// limit, accepting one connection, waiting for a condition, and a relay on
// loopback.
#pragma once

#include "endpoint.hpp"
#include "relay_server.hpp"
#include "relay_url.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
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

inline Task<void> sleep(std::chrono::milliseconds d) {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
    co_await t.async_wait(boost::asio::use_awaitable);
}

// Checks `pred` every 10 ms until it holds (true) or `limit` passed (false).
template <typename Pred>
Task<bool> wait_until(Pred pred, std::chrono::milliseconds limit) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (pred())
            co_return true;
        if (std::chrono::steady_clock::now() >= deadline)
            co_return false;
        boost::asio::steady_timer t(ex, std::chrono::milliseconds(10));
        co_await t.async_wait(boost::asio::use_awaitable);
    }
}

// A relay server on loopback (plain HTTP); `start` again after a shutdown
// brings it back on the same address.
struct Relay {
    SocketAddr addr = SocketAddr::v4({127, 0, 0, 1}, 0);
    RelayServer srv;
    std::string url;
    void start() {
        auto fd = listen_tcp(addr);
        ASSERT_TRUE(fd) << fd.error().full();
        RelayServerConfig c;
        c.http_fd = *fd;
        auto s = RelayServer::start(std::move(c));
        ASSERT_TRUE(s) << s.error().full();
        srv = *s;
        addr = *srv.http_addr();
        url = relay_url_for(addr.to_string(), false);
    }
};

}  // namespace pt_net::test
