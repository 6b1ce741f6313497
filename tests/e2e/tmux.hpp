// A program in its own tmux server (own socket, no user configuration),
// driven like a user would: keys typed, the pane read back, every wait with
// a time limit. Tests skip when tmux is not installed.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "test_process.hpp"

namespace pt_e2e {

inline std::string sh_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs a shell command; its standard output and error, and whether it
// exited with 0.
inline std::string shell(const std::string& cmd, bool* ok = nullptr) {
    std::string out;
    std::FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!p) {
        if (ok)
            *ok = false;
        return out;
    }
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    const int st = ::pclose(p);
    if (ok)
        *ok = WIFEXITED(st) && WEXITSTATUS(st) == 0;
    return out;
}

inline bool have_tmux() {
    return !shell("command -v tmux").empty();
}

// The process running `exe` whose command line holds `marker`, or 0.
inline int find_process(const std::filesystem::path& exe, const std::string& marker) {
    namespace fs = std::filesystem;
    for (const auto& e : fs::directory_iterator("/proc")) {
        std::error_code ec;
        if (fs::read_symlink(e.path() / "exe", ec) != exe || ec)
            continue;
        const std::string args = pt_test::read_proc_file(e.path() / "cmdline");
        if (args.find(marker) != std::string::npos)
            return std::stoi(e.path().filename().string());
    }
    return 0;
}

// Whether a process of session `sid` is still running (zombies aside).
inline bool session_running(int sid) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string stat = pt_test::read_proc_file(e.path() / "stat");
        // After the command name: state, parent, group, session.
        const auto close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        char state = 0;
        int ppid = 0, pgrp = 0, session = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d %d %d", &state, &ppid, &pgrp,
                        &session) == 4 &&
            session == sid && state != 'Z')
            return true;
    }
    return false;
}

class Tmux {
  public:
    // Starts `command` (a shell command line) in a detached session of the
    // given size. A shell stays in the pane after the command ends and keeps
    // its last screen: tmux drops what a pane's own program writes just
    // before it exits. The command's exit status goes to a file.
    Tmux(const std::filesystem::path& dir, const std::string& command, int cols = 120,
         int rows = 40)
        : socket_((dir / "tmux.sock").string()), status_((dir / "tmux.status").string()) {
        std::filesystem::remove(status_);
        const std::string wrapped = "sh -c " + sh_quote("( " + command + " ); echo $? > " +
                                                        sh_quote(status_) + "; exec sleep 600");
        bool ok = false;
        out_ = shell(tmux("-f /dev/null new-session -d -s t -x " + std::to_string(cols) + " -y " +
                          std::to_string(rows) + " " + sh_quote(wrapped)),
                     &ok);
        started_ = ok;
    }
    // The pane's programs get a hangup when the server goes, and end in
    // their own time: a client still saves its state then. They are waited
    // for (30 s at most), so that none of them still writes in the test's
    // folder while the folder is removed.
    ~Tmux() {
        std::filesystem::remove(status_);
        if (!started_)
            return;
        // The pane's shell leads a session of its own, with every program
        // started in the pane.
        const int sid = std::atoi(shell(tmux("display-message -p -t t '#{pane_pid}'")).c_str());
        shell(tmux("kill-server"));
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (sid > 0 && session_running(sid) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Tmux(const Tmux&) = delete;
    Tmux& operator=(const Tmux&) = delete;

    bool started() const { return started_; }
    const std::string& start_output() const { return out_; }

    std::string tmux(const std::string& args) const {
        return "tmux -S " + sh_quote(socket_) + " " + args;
    }

    // Literal text, then Enter when asked. Enter waits until the text shows
    // on the bottom (input) line: text and Enter arriving together would
    // look like a paste, which is never submitted.
    // After Enter it waits (as long again) until the line has let go of the
    // text: keys typed right behind an Enter would read as a paste too.
    void type(const std::string& text, bool enter = true) const {
        shell(tmux("send-keys -t t -l " + sh_quote(text)));
        if (!enter)
            return;
        const auto bottom_has_text = [&] {
            const std::string screen = capture();
            const auto last = screen.find_last_not_of(" \n");
            const auto start = screen.rfind('\n', last);
            return last != std::string::npos &&
                   screen.substr(start == std::string::npos ? 0 : start, last + 1).find(text) !=
                       std::string::npos;
        };
        for (bool want : {true, false}) {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            while (bottom_has_text() != want && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (want)
                shell(tmux("send-keys -t t Enter"));
        }
    }
    void keys(const std::string& names) const { shell(tmux("send-keys -t t " + names)); }
    void resize(int cols, int rows) const {
        shell(
            tmux("resize-window -t t -x " + std::to_string(cols) + " -y " + std::to_string(rows)));
    }

    // The visible pane as text (with escapes when `escapes`).
    std::string capture(bool escapes = false) const {
        return shell(tmux(std::string("capture-pane -p -t t") + (escapes ? " -e" : "")));
    }

    // Waits until the pane shows `needle`; false after `limit`.
    bool wait_for(const std::string& needle,
                  std::chrono::milliseconds limit = std::chrono::seconds(15)) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (capture().find(needle) != std::string::npos)
                return true;
            if (std::chrono::steady_clock::now() >= end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // The command's exit status once it has ended; nothing after `limit`.
    std::optional<int> wait_exit(std::chrono::milliseconds limit) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            std::ifstream in(status_);
            int code = -1;
            if (in >> code)
                return code;
            if (std::chrono::steady_clock::now() >= end)
                return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

  private:
    std::string socket_;
    std::string status_;
    std::string out_;
    bool started_ = false;
};

}  // namespace pt_e2e
