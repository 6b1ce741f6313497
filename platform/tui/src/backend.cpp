/*
 * Drives a POSIX terminal: switches raw mode, reports the size, writes bytes and queues input
 * events. Bytes read in fill() go through the parser into scratch_ and on into queue_, which
 * poll() and read() look at first. A resize takes another path: the signal handler writes a byte
 * to a pipe that fill() polls beside the input, so the size is looked up outside the handler. Raw
 * mode state is shared by the whole process.
 */
#include "backend.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace pt_tui {
namespace {

using pt_base::Status;
using Clock = std::chrono::steady_clock;

struct RawState {
    std::mutex mu;  // serialises enable; disable only uses the atomics below
    termios saved{};
    std::atomic<bool> on{false};
    std::atomic<int> fd{-1};
};
RawState& raw() {
    static RawState s;
    return s;
}

// SIGWINCH wakes the reader through this pipe.
std::atomic<int> g_winch_write{-1};
int g_winch_read = -1;

void on_winch(int) {
    // The handler can interrupt code that is about to test errno, so the value is put back at the
    // end.
    int saved = errno;
    int fd = g_winch_write.load(std::memory_order_relaxed);
    if (fd >= 0) {
        char b = 1;
        // The write end is non-blocking: on a full pipe this byte is lost, but the bytes already
        // there wake the reader just as well.
        [[maybe_unused]] auto r = ::write(fd, &b, 1);
    }
    errno = saved;
}

void install_winch_pipe() {
    static std::once_flag once;
    std::call_once(once, [] {
        int p[2];
        if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0)
            return;
        g_winch_read = p[0];
        // The write end is stored before the handler is installed, so a signal finds a usable
        // descriptor.
        g_winch_write.store(p[1]);
        struct sigaction sa {};
        sa.sa_handler = on_winch;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        ::sigaction(SIGWINCH, &sa, nullptr);
    });
}

}  // namespace

int input_fd() {
    static int fd = [] {
        if (::isatty(0))
            return 0;
        return ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    }();
    return fd;
}

Status enable_raw_mode() {
    auto& s = raw();
    std::lock_guard lock(s.mu);
    // Reading the settings again while raw would overwrite the saved ones with raw settings, and
    // disabling could no longer restore the terminal.
    if (s.on.load())
        return {};
    int fd = input_fd();
    if (fd < 0)
        return pt_base::fail("no terminal to read from");
    termios t{};
    if (::tcgetattr(fd, &t) != 0)
        return std::unexpected(pt_base::last_os_error("could not read the terminal settings"));
    s.saved = t;
    ::cfmakeraw(&t);
    if (::tcsetattr(fd, TCSANOW, &t) != 0)
        return std::unexpected(pt_base::last_os_error("could not switch the terminal to raw mode"));
    // Set before `on`, because disable_raw_mode() claims `on` first and then uses the descriptor
    // and the saved settings without the lock.
    s.fd.store(fd);
    s.on.store(true);
    return {};
}

void disable_raw_mode() noexcept {
    auto& s = raw();
    // Only one caller restores; the saved settings were written before `on`.
    if (!s.on.exchange(false))
        return;
    int saved = errno;
    ::tcsetattr(s.fd.load(), TCSANOW, &s.saved);
    errno = saved;
}

bool is_raw_mode() noexcept {
    return raw().on.load();
}

pt_base::Result<Size> terminal_size() {
    winsize ws{};
    // A zero column or row count is treated like a failed call. With output redirected to a file,
    // the input terminal is asked instead.
    if (::ioctl(1, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0)
        return Size{ws.ws_col, ws.ws_row};
    int fd = input_fd();
    if (fd >= 0 && ::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0)
        return Size{ws.ws_col, ws.ws_row};
    return pt_base::fail("could not read the terminal size");
}

Status write_all(int fd, std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN) {
                // Waits up to 100 ms for room instead of spinning; the result does not matter,
                // since the write is tried again either way.
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, 100);
                continue;
            }
            return std::unexpected(pt_base::last_os_error("could not write to the terminal"));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Status set_mouse_capture(bool on) noexcept {
    return write_all(1, on ? kMouseOn : kMouseOff);
}

EventSource::EventSource(int fd, bool watch_resize) : fd_(fd), watch_resize_(watch_resize) {
    if (watch_resize_)
        install_winch_pipe();
}

Status EventSource::fill(Clock::time_point deadline) {
    if (fd_ < 0)
        return pt_base::fail("no terminal to read from");
    for (;;) {
        auto now = Clock::now();
        // Held bytes whose waiting time is over are taken as they stand, so a lone ESC becomes a
        // key without further input.
        if (parser_.pending() && now >= esc_deadline_) {
            parser_.flush(scratch_);
            for (auto& e : scratch_)
                queue_.push_back(std::move(e));
            scratch_.clear();
            if (!queue_.empty())
                return {};
        }
        auto until = deadline;
        if (parser_.pending() && esc_deadline_ < until)
            until = esc_deadline_;
        int wait_ms = 0;
        if (until > now) {
            // Rounded up: 0.4 ms left becomes 1 ms, where rounding down would poll with 0 and
            // spin. The cap of 60 s keeps the value within int; longer waits take more rounds.
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
            wait_ms = static_cast<int>(std::min<long long>(ms, 60'000));
        }
        pollfd fds[2] = {{fd_, POLLIN, 0}, {watch_resize_ ? g_winch_read : -1, POLLIN, 0}};
        int r = ::poll(fds, 2, wait_ms);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(pt_base::last_os_error("could not wait for terminal input"));
        }
        if (r > 0 && (fds[1].revents & POLLIN)) {
            char drain[64];
            // Emptied before the size is read, so a signal arriving after that leaves a byte for
            // another round. Several waiting signals become one Resize.
            while (::read(g_winch_read, drain, sizeof drain) > 0) {
            }
            if (auto size = terminal_size())
                queue_.push_back(Resize{size->columns, size->rows});
        }
        if (r > 0 && fds[0].revents) {
            if (fds[0].revents & POLLNVAL)
                return pt_base::fail("terminal input is not open");
            char buf[4096];
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n < 0) {
                if (errno != EINTR && errno != EAGAIN)
                    return std::unexpected(pt_base::last_os_error("could not read terminal input"));
            } else if (n == 0) {
                return pt_base::fail("terminal input ended");
            } else {
                parser_.feed(std::string_view(buf, static_cast<std::size_t>(n)), scratch_);
                for (auto& e : scratch_)
                    queue_.push_back(std::move(e));
                scratch_.clear();
                if (parser_.pending())
                    esc_deadline_ = Clock::now() + kEscWindow;
            }
        }
        if (!queue_.empty())
            return {};
        // If the held bytes expire by the deadline, another round flushes them before the call
        // gives up. An ESC read 80 ms into a 100 ms wait expires at 110 ms, so it stays held for
        // the next call.
        if (Clock::now() >= deadline && !(parser_.pending() && esc_deadline_ <= deadline))
            return {};
    }
}

pt_base::Result<bool> EventSource::poll(std::chrono::milliseconds timeout) {
    if (!queue_.empty())
        return true;
    if (auto st = fill(Clock::now() + timeout); !st)
        return std::unexpected(st.error());
    return !queue_.empty();
}

pt_base::Result<Event> EventSource::read() {
    while (queue_.empty()) {
        if (auto st = fill(Clock::now() + std::chrono::hours(1)); !st)
            return std::unexpected(st.error());
    }
    Event e = std::move(queue_.front());
    queue_.pop_front();
    return e;
}

EventSource& events() {
    static EventSource source(input_fd(), true);
    return source;
}

}  // namespace pt_tui
