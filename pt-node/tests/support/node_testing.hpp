// Test support for node code, shared by every pt-node test: running a
// coroutine body with a time limit, a loopback QUIC stream pair, and a
// process-wide capture of log lines.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "endpoint.hpp"
#include "error.hpp"
#include "virtual_time.hpp"

// gtest's ASSERT_* return from the function; in a coroutine that must be co_return.
#define PT_CO_ASSERT(c)                 \
    if (!(c)) {                         \
        ADD_FAILURE() << "failed: " #c; \
        co_return;                      \
    }

namespace pt_node::testing {

// Runs `body()` (a coroutine giving awaitable<void>) on its own io_context
// with `threads` threads, failing after `limit` instead of hanging. The body
// resumes on any of the threads: gtest's SCOPED_TRACE (a per-thread stack)
// must not be used inside it. A hung
// body still holds state in its coroutines, so the process then exits at
// once.
// Once the body has ended, the threads get a few seconds to run out of work;
// a wait still set on a manual clock nobody moves any more would hold them
// for ever, so then the context is stopped (its pending handlers are
// destroyed with it, unrun).
template <typename F>
void run_co(F body, std::chrono::seconds limit = std::chrono::seconds(30), int threads = 2) {
    boost::asio::io_context io;
    auto fut = boost::asio::co_spawn(io, body(), boost::asio::use_future);
    std::vector<std::thread> ts;
    std::atomic<int> ended{0};
    for (int i = 0; i < threads; ++i)
        ts.emplace_back([&] {
            io.run();
            ++ended;
        });
    if (fut.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "test body timed out";
        std::_Exit(1);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (ended.load() < threads && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (ended.load() < threads)
        io.stop();
    for (auto& t : ts)
        t.join();
    fut.get();
}

// Waits in real time (work on the blocking pool takes real time even when
// the node runs on a ManualClock) until `cond` holds; after `limit` the test
// fails naming `what`.
inline boost::asio::awaitable<bool> eventually(
    std::function<bool()> cond, std::string what,
    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    co_return co_await pt_rt::testing::co_wait_for(std::move(cond), std::move(what), limit);
}

// Lets the other ready handlers of this executor run before continuing.
boost::asio::awaitable<void> yield_now();
// Yields until `cond` holds, at most `rounds` times; returns whether it held.
boost::asio::awaitable<bool> settle(std::function<bool()> cond, int rounds = 100000);

// An endpoint for tests: "plumtrove/1" on 127.0.0.1, a port of the
// system's choice.
pt_base::Result<pt_net::Endpoint> loopback_endpoint();

// Two endpoints on loopback and one connection between them, from the
// dialler `a` to the acceptor `b`.
struct LinkedPair {
    pt_net::Endpoint a, b;
    pt_net::Connection a_conn, b_conn;
};
boost::asio::awaitable<pt_base::Result<LinkedPair>> linked_pair();

// Opens a one-way stream on `from` and accepts it on `to`. The first bytes
// must be written before the stream shows up on the other side: `first`
// (at least one byte) is written at once.
struct UniPair {
    pt_net::SendStream tx;
    pt_net::RecvStream rx;
};
boost::asio::awaitable<pt_base::Result<UniPair>> uni_pair(const pt_net::Connection& from,
                                                          const pt_net::Connection& to,
                                                          std::span<const std::uint8_t> first);

// Every log line of the process from the first call on, at debug level and
// above, as JSON lines. Null when another logger was installed first.
class LogCapture {
  public:
    static LogCapture* get();
    // Everything logged so far (waits for the writer).
    std::string text();
    // Whether a line holds all the given pieces.
    bool has_line(std::initializer_list<std::string_view> pieces);

  private:
    LogCapture() = default;
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace pt_node::testing
