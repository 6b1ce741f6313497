#pragma once

// Runs a function in a child process whose standard input, output and error
// are a fresh pseudo-terminal, and collects everything it wrote there.

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace plumtrove::testing {

struct PtyResult {
    std::string output;
    int status = 0;  // as from waitpid
};

inline PtyResult run_in_pty(const std::function<int()>& child) {
    int master = -1;
    winsize ws{};
    ws.ws_col = 80;
    ws.ws_row = 24;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
    if (pid < 0)
        return {"forkpty failed", -1};
    if (pid == 0) {
        int rc = child();
        ::_exit(rc);
    }
    PtyResult r;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n > 0) {
            r.output.append(buf, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // EIO once the child's side is closed
        }
    }
    ::waitpid(pid, &r.status, 0);
    ::close(master);
    return r;
}

// A program running on a fresh pseudo-terminal that the test types into and
// reads from, like a user at a terminal. Every wait has a limit.
class PtyProgram {
  public:
    PtyProgram(const std::string& exe, const std::vector<std::string>& args,
               std::uint16_t cols = 80, std::uint16_t rows = 24,
               const std::vector<std::string>& env = {}) {
        winsize ws{};
        ws.ws_col = cols;
        ws.ws_row = rows;
        pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
        if (pid_ == 0) {
            for (const auto& e : env)
                ::putenv(const_cast<char*>(e.c_str()));
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(exe.c_str()));
            for (const auto& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(exe.c_str(), argv.data());
            ::_exit(127);
        }
    }
    ~PtyProgram() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0)
            ::close(master_);
    }
    PtyProgram(const PtyProgram&) = delete;
    PtyProgram& operator=(const PtyProgram&) = delete;

    bool started() const { return pid_ > 0 && master_ >= 0; }
    pid_t pid() const { return pid_; }

    // Types the bytes.
    bool type(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(master_, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Reads until everything written so far contains `needle`; false after
    // `limit` or once the program's side is closed without it.
    bool wait_for(std::string_view needle,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (output_.find(needle) == std::string::npos) {
            if (!pump(end))
                return output_.find(needle) != std::string::npos;
        }
        return true;
    }

    // Reads until nothing has come for `quiet` (or `limit` has passed).
    void wait_quiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (!pump(std::min(end, std::chrono::steady_clock::now() + quiet)))
                return;
        }
    }

    // The exit status (128 + the signal for a death by signal), reading the
    // remaining output; nothing after `limit`.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!status_) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
            if (std::chrono::steady_clock::now() >= end)
                return std::nullopt;
            pump(std::min(end, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
        }
        // What is still buffered in the terminal.
        while (pump(std::chrono::steady_clock::now() + std::chrono::milliseconds(20))) {
        }
        return status_;
    }

    const std::string& output() const { return output_; }

  private:
    // Reads what is there before `end`; false on timeout or end of output.
    bool pump(std::chrono::steady_clock::time_point end) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || master_ < 0)
            return false;
        pollfd p{master_, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r <= 0)
            return false;
        char buf[65536];
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0)
            return n < 0 && errno == EINTR;
        output_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int master_ = -1;
    std::optional<int> status_;
    std::string output_;
};

inline std::string visible(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '\x1b')
            out += "^[";
        else if (c == '\x07')
            out += "^G";
        else
            out += c;
    }
    return out;
}

}  // namespace plumtrove::testing
