/*
 * Checks that hang-up, terminate and interrupt signals wake a coroutine waiting in an Asio loop,
 * each with its own kind, and that destroying the object brings back the default handling. The
 * test raises real signals in its own process.
 */
#include "term/term_signal.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace plumtrove {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(TermSignal, SignalsCompleteWaitsAndEarlyOnesCountOnce) {
    asio::io_context io;
    int done = 0;
    std::vector<TermSignal::Kind> kinds;
    {
        // This must come before the raises, since the default action of these signals ends the
        // process.
        auto ts = TermSignal::create();
        EXPECT_EQ(ts.present(), (std::array<bool, 3>{true, true, true}));
        // Two hang-ups before anyone waits are remembered as one.
        ::raise(SIGHUP);
        ::raise(SIGHUP);
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                kinds.push_back(co_await ts.recv());
                ++done;
                kinds.push_back(co_await ts.recv());
                ++done;
                kinds.push_back(co_await ts.recv());
                ++done;
            },
            asio::detached);
        io.run_for(50ms);
        // The second wait is still pending, so the two early hang-ups completed only one.
        EXPECT_EQ(done, 1);
        ::raise(SIGTERM);
        // Runs the loop in short slices, for about a second at most, and stops once the wait
        // completes.
        for (int i = 0; i < 100 && done < 2; ++i)
            io.run_for(10ms);
        EXPECT_EQ(done, 2);
        ::raise(SIGINT);
        for (int i = 0; i < 100 && done < 3; ++i)
            io.run_for(10ms);
        EXPECT_EQ(done, 3);
    }
    using K = TermSignal::Kind;
    EXPECT_EQ(kinds, (std::vector<K>{K::Close, K::Shutdown, K::Break}));
    // Dropped: the previous (default) dispositions are back.
    struct sigaction sa {};
    ::sigaction(SIGHUP, nullptr, &sa);
    EXPECT_EQ(sa.sa_handler, SIG_DFL);
}

}  // namespace
}  // namespace plumtrove
