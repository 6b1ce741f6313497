// Two people on one machine, each with their own plumtrove in their own tmux
// server, home, data and settings folders: starting, typing, reading the
// screen, killing and restarting a client, and the files the scenarios
// share and compare.
#pragma once

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_process.hpp"
#include "tmux.hpp"

namespace pt_e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The sanitizer build runs everything several times slower.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// Waits until `done` holds; false after `limit`.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                       std::chrono::milliseconds step = 50ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(step);
    }
}

// ---- files ----

// A fast, seeded generator: the same seed gives the same bytes.
class Bytes {
  public:
    explicit Bytes(std::uint64_t seed) : s_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (s_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    void fill(char* out, std::size_t n) {
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            const std::uint64_t v = next();
            std::memcpy(out + i, &v, 8);
        }
        for (const std::uint64_t v = next(); i < n; ++i)
            out[i] = static_cast<char>(v >> (8 * (i % 8)));
    }

  private:
    std::uint64_t s_;
};

inline void write_random(const fs::path& path, std::uint64_t size, std::uint64_t seed) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    Bytes gen(seed);
    std::vector<char> buf(1 << 20);
    for (std::uint64_t left = size; left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
        gen.fill(buf.data(), n);
        out.write(buf.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
}

// Whether the two files hold the same bytes.
inline bool same_content(const fs::path& a, const fs::path& b) {
    std::error_code ea, eb;
    const auto sa = fs::file_size(a, ea), sb = fs::file_size(b, eb);
    if (ea || eb || sa != sb)
        return false;
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    std::vector<char> ba(1 << 20), bb(1 << 20);
    while (fa && fb) {
        fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
        fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
        if (fa.gcount() != fb.gcount() ||
            std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(fa.gcount())) != 0)
            return false;
    }
    return fa.eof() && fb.eof();
}

// The regular files below `root`, as paths relative to it, sorted.
inline std::vector<fs::path> files_below(const fs::path& root) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file())
            out.push_back(fs::relative(it->path(), root));
    std::sort(out.begin(), out.end());
    return out;
}

// The last `n` lines of the newest file in `dir` (the node's logs).
inline std::string log_tail(const fs::path& dir, std::size_t n = 40) {
    std::optional<fs::directory_entry> newest;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.is_regular_file() && (!newest || e.last_write_time() > newest->last_write_time()))
            newest = e;
    if (!newest)
        return "(no log in " + dir.string() + ")";
    std::ifstream in(newest->path());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(std::move(line));
    std::string out = "--- " + newest->path().string() + "\n";
    for (std::size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i)
        out += lines[i] + "\n";
    return out;
}

// ---- one person ----

class Friend {
  public:
    // `lan_only` starts the client with --offline (no relay, nothing but
    // direct addresses); without it the client runs as the README sets it
    // up, online with no relay configured.
    Friend(std::string name, fs::path root, bool lan_only = true)
        : name_(std::move(name)), root_(std::move(root)), lan_only_(lan_only) {
        for (const fs::path& d : {home(), config(), root_ / "tmp"})
            fs::create_directories(d);
    }

    ~Friend() { stop(); }
    Friend(const Friend&) = delete;
    Friend& operator=(const Friend&) = delete;

    const std::string& name() const { return name_; }
    fs::path home() const { return root_ / "home"; }
    fs::path config() const { return root_ / "config"; }
    fs::path data() const { return root_ / "node"; }
    fs::path incoming() const { return data() / "incoming"; }
    fs::path logs() const { return data() / "logs"; }

    // Starts (or, after a kill, starts again) the client on the same
    // folders, in a fresh tmux server, and waits for its first screen.
    bool start(std::chrono::milliseconds limit = 30s) {
        stop();
        const fs::path run = root_ / ("run" + std::to_string(++runs_));
        fs::create_directories(run);
        pidfile_ = run / "pid";
        const std::string client = "echo $$ > " + sh_quote(pidfile_.string()) + "; exec " +
                                   sh_quote(PT_CLIENT_EXE) + (lan_only_ ? " --offline" : "") +
                                   " --data-dir " + sh_quote(data().string()) + " --config-dir " +
                                   sh_quote(config().string());
        const std::string command =
            "cd " + sh_quote(root_.string()) + " && HOME=" + sh_quote(home().string()) +
            " TMPDIR=" + sh_quote((root_ / "tmp").string()) + " sh -c " + sh_quote(client);
        // Wide enough for an invite line to fit on one row.
        tmux_ = std::make_unique<Tmux>(run, command, 300, 50);
        if (!tmux_->started()) {
            ADD_FAILURE() << name_ << ": tmux did not start: " << tmux_->start_output();
            return false;
        }
        return tmux_->wait_for("You are online", limit);
    }

    const Tmux& tty() const { return *tmux_; }
    // Types a line and submits it. An Enter that came too close behind the
    // text is taken as part of a paste and leaves the text in the input
    // row: it is pressed again then.
    void type(const std::string& text) const {
        tmux_->type(text);
        for (int i = 0; i < 3; ++i) {
            if (wait_until([&] { return input_row().find(text) == std::string::npos; }, 2s))
                return;
            tmux_->keys("Enter");
        }
    }
    // The bottom non-blank row of the screen: the input row.
    std::string input_row() const {
        const std::string s = screen();
        const auto last = s.find_last_not_of(" \n");
        if (last == std::string::npos)
            return {};
        const auto start = s.rfind('\n', last);
        return s.substr(start == std::string::npos ? 0 : start + 1, last + 1);
    }
    void keys(const std::string& names) const { tmux_->keys(names); }
    std::string screen() const { return tmux_ ? tmux_->capture() : std::string("(not started)"); }
    bool wait_for(const std::string& needle, std::chrono::milliseconds limit = 30s) const {
        return tmux_->wait_for(needle, limit);
    }

    // Presses Esc until the panel whose title is `title` has gone (the
    // first press may only move the focus). Presses are spaced out: two
    // at once read as Alt-Esc.
    bool close_panel(const std::string& title) const {
        for (int i = 0; i < 4; ++i) {
            tmux_->keys("Escape");
            if (wait_until([&] { return screen().find(title) == std::string::npos; }, 1s))
                return true;
        }
        return false;
    }

    // The client's process id, written by the shell that became it.
    int pid() const {
        int pid = 0;
        wait_until(
            [&] {
                std::ifstream in(pidfile_);
                return static_cast<bool>(in >> pid) && pid > 0;
            },
            5s, 10ms);
        return pid;
    }
    void kill_hard() const {
        if (const int p = pid(); p > 0)
            ::kill(p, SIGKILL);
    }

    // Hangs up the client (the tmux server goes) and waits until it has
    // ended: it saves its state on the way out, and the folders it writes
    // may be removed right after. One that does not end is killed.
    void stop() {
        if (!tmux_)
            return;
        int p = 0;
        std::ifstream(pidfile_) >> p;
        tmux_.reset();
        if (p <= 0)
            return;
        if (!wait_until([&] { return ended(p); }, 20s, 10ms)) {
            ADD_FAILURE() << name_ << ": the client did not end within 20 s of its hang-up";
            ::kill(p, SIGKILL);
            wait_until([&] { return ended(p); }, 5s, 10ms);
        }
    }

    // The screen and the log's tail, for a failure's report.
    std::string report() const {
        return "===== " + name_ + "'s screen:\n" + screen() + "\n===== " + name_ + "'s log:\n" +
               log_tail(logs());
    }

  private:
    // Gone, or a zombie nobody has reaped yet.
    static bool ended(int pid) {
        const char state = pt_test::process_state(pid);
        return state == '?' || state == 'Z' || state == 'X';
    }

    std::string name_;
    fs::path root_;
    bool lan_only_ = true;
    fs::path pidfile_;
    int runs_ = 0;
    std::unique_ptr<Tmux> tmux_;
};

// The invite line shown on the screen, or an empty text.
inline std::string invite_on(const std::string& screen) {
    const auto at = screen.rfind("pt1:");
    if (at == std::string::npos)
        return {};
    auto end = at + 4;
    while (end < screen.size() && (std::isalnum(static_cast<unsigned char>(screen[end])) != 0))
        ++end;
    return screen.substr(at, end - at);
}

}  // namespace pt_e2e
