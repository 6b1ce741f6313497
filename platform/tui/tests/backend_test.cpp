/*
 * Checks EventSource over a real pipe: bytes put in at the write end must come out of poll() and
 * read() as the expected events. The cases cover several events in one write, sequences that
 * arrive cut or never complete, the end of input, and signals during a wait. Each test makes its
 * own Pipe, so no bytes carry over.
 */
#include "backend.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "unique_fd.hpp"

namespace pt_tui {
namespace {

using namespace std::chrono_literals;

struct Pipe {
    pt_base::UniqueFd r, w;
    Pipe() {
        int p[2];
        EXPECT_EQ(::pipe(p), 0);
        // The UniqueFd members own both ends from here on.
        r.reset(p[0]);
        w.reset(p[1]);
    }
    // A failed ASSERT returns from put() only; the calling test goes on.
    void put(std::string_view s) { ASSERT_TRUE(write_all(w.get(), s)); }
    void close_write() { w.reset(); }
};

TEST(EventSource, ReadsEventsFromBytes) {
    Pipe p;
    EventSource src(p.r.get(), false);
    auto none = src.poll(0ms);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    p.put("x\x1b[1;5A\x1b[200~pa\r\nste\x1b[201~");
    auto ready = src.poll(1000ms);
    ASSERT_TRUE(ready && *ready);
    EXPECT_EQ(*src.read(), Event(Key::chr('x')));
    EXPECT_EQ(*src.read(), Event(Key::of(KeyCode::Up, kCtrl)));
    EXPECT_EQ(*src.read(), Event(Paste{"pa\nste"}));
    // Three reads must have used up everything, with the CR LF inside the paste read as one
    // newline.
    EXPECT_FALSE(*src.poll(0ms));
}

TEST(EventSource, LoneEscAfterWindow) {
    Pipe p;
    EventSource src(p.r.get(), false);
    p.put("\x1b");
    // The ESC is held until the window closes, then read as the Esc key.
    auto first = src.poll(0ms);
    ASSERT_TRUE(first);
    EXPECT_FALSE(*first);
    // No more bytes are sent, so an event here can only come from the held ESC.
    auto ready = src.poll(1000ms);
    ASSERT_TRUE(ready && *ready);
    EXPECT_EQ(*src.read(), Event(Key::of(KeyCode::Esc)));
}

TEST(EventSource, EscSequenceSplitAcrossWrites) {
    Pipe p;
    EventSource src(p.r.get(), false);
    p.put("\x1b[");
    EXPECT_FALSE(*src.poll(0ms));
    p.put("B");
    // The two writes must give one Down key, not separate keys for the pieces.
    ASSERT_TRUE(*src.poll(1000ms));
    EXPECT_EQ(*src.read(), Event(Key::of(KeyCode::Down)));
}

TEST(EventSource, EndOfInputIsAnError) {
    Pipe p;
    EventSource src(p.r.get(), false);
    p.put("q");
    p.close_write();
    // The byte sent before the close must still be delivered; only the poll after it reports the
    // end.
    EXPECT_EQ(*src.read(), Event(Key::chr('q')));
    auto r = src.poll(1000ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "terminal input ended");
}

// A real handler is needed: an ignored signal would not interrupt the wait, and the default action
// of SIGUSR1 ends the process.
void noop(int) {}

TEST(EventSource, InterruptedWaitIsNotAnError) {
    struct sigaction sa {
    }, old{};
    sa.sa_handler = noop;  // no SA_RESTART: poll() fails with EINTR
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);

    Pipe p;
    EventSource src(p.r.get(), false);
    std::atomic<bool> started{false};
    pthread_t self = pthread_self();
    std::thread poker([&] {
        while (!started)
            std::this_thread::yield();
        for (int i = 0; i < 5; ++i) {
            // The pauses give the main thread time to get back into its wait before each signal.
            std::this_thread::sleep_for(10ms);
            pthread_kill(self, SIGUSR1);
        }
        std::this_thread::sleep_for(10ms);
        p.put("k");
    });
    started = true;
    auto ev = src.read();
    // Joined before the old handler returns, so no signal is sent under it, and before the ASSERT,
    // since destroying a joinable thread terminates the program.
    poker.join();
    ::sigaction(SIGUSR1, &old, nullptr);
    ASSERT_TRUE(ev) << ev.error().message();
    EXPECT_EQ(*ev, Event(Key::chr('k')));
}

}  // namespace
}  // namespace pt_tui
