#pragma once

// Runs a function in a child process whose standard input, output and error
// are a fresh pseudo-terminal, and collects everything it wrote there.

#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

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
