/*
 * Turns three process signals into values a coroutine can await. The handler sets a per-signal
 * flag and writes a byte to a pipe; recv() sleeps on that pipe but learns which signal came from
 * the flags alone. Flags, pipe and saved handlers are process-wide, and the owning TermSignal puts
 * the handlers back when destroyed.
 */
#include "term/term_signal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <random>

namespace plumtrove {
namespace {

constexpr int kSignals[3] = {SIGHUP, SIGTERM, SIGINT};  // close, shutdown, break

std::atomic<bool> g_pending[3];
std::atomic<bool> g_active[3];
std::atomic<int> g_wake_write{-1};
int g_wake_read = -1;
struct sigaction g_prev[3];

void on_signal(int sig) {
    // The write below may change errno, which the interrupted code could be about to read.
    int saved = errno;
    for (int i = 0; i < 3; ++i) {
        // The flag is set before the byte is written, so a waiter woken by the byte finds it.
        if (kSignals[i] == sig && g_active[i].load())
            g_pending[i].store(true);
    }
    int fd = g_wake_write.load();
    if (fd >= 0) {
        char b = 1;
        [[maybe_unused]] auto r = ::write(fd, &b, 1);
    }
    errno = saved;
}

bool make_wake_pipe() {
    static std::once_flag once;
    std::call_once(once, [] {
        int p[2];
        // Non-blocking at both ends: a full pipe cannot stall the handler, and draining stops once
        // the pipe is empty. A byte dropped because the pipe is full loses nothing, since the flag
        // is already set.
        if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0)
            return;
        g_wake_read = p[0];
        g_wake_write.store(p[1]);
    });
    return g_wake_read >= 0;
}

}  // namespace

TermSignal TermSignal::create() {
    TermSignal s;
    if (!make_wake_pipe())
        return s;
    s.owner_ = true;
    for (int i = 0; i < 3; ++i) {
        // Flag cleared and listener enabled before the handler goes in, so a signal arriving right
        // after sigaction() is counted.
        g_pending[i].store(false);
        g_active[i].store(true);
        struct sigaction sa {};
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        if (::sigaction(kSignals[i], &sa, &g_prev[i]) == 0) {
            s.present_[i] = true;
        } else {
            g_active[i].store(false);
        }
    }
    return s;
}

TermSignal::TermSignal(TermSignal&& o) noexcept : present_(o.present_), owner_(o.owner_) {
    // Leaves the moved-from object's destructor nothing to undo, so the handlers stay installed
    // for the new owner.
    o.owner_ = false;
    o.present_ = {};
}

TermSignal::~TermSignal() {
    if (!owner_)
        return;
    for (int i = 0; i < 3; ++i) {
        if (!present_[i])
            continue;
        ::sigaction(kSignals[i], &g_prev[i], nullptr);
        g_active[i].store(false);
        g_pending[i].store(false);
    }
}

std::optional<TermSignal::Kind> TermSignal::take_one() {
    // Start at a random listener so that none is always served first.
    static thread_local std::minstd_rand rng{std::random_device{}()};
    int start = static_cast<int>(rng() % 3);
    for (int k = 0; k < 3; ++k) {
        int i = (start + k) % 3;
        if (present_[i] && g_pending[i].exchange(false))
            return static_cast<Kind>(i);  // kSignals is in Kind's order
    }
    return std::nullopt;
}

boost::asio::awaitable<TermSignal::Kind> TermSignal::recv() {
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    // The stream descriptor closes what it is given, so it gets a duplicate and the shared read
    // end survives for the next call.
    int fd = g_wake_read >= 0 ? ::dup(g_wake_read) : -1;
    if (fd < 0) {
        // Nothing to wait on: like a wait with no listener, never completes.
        asio::posix::stream_descriptor never(ex);
        // The write end p[1] stays open, because closing it would signal end of file and complete
        // the wait.
        int p[2];
        if (::pipe2(p, O_CLOEXEC) == 0) {
            never.assign(p[0]);
            co_await never.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
        }
        co_return Kind::Close;
    }
    asio::posix::stream_descriptor wake(ex, fd);
    for (;;) {
        // Checked before each wait, so a signal that came earlier is returned at once. After a
        // drain the flags are checked again, and a signal landing later leaves a new byte to wake
        // on.
        if (auto kind = take_one())
            co_return *kind;
        co_await wake.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
        char drain[64];
        while (::read(fd, drain, sizeof drain) > 0) {
        }
    }
}

void ignore_hangups() {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGHUP, &sa, nullptr);
}

}  // namespace plumtrove
