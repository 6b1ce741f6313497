// A real plumtrove client in its own tmux server, with a home, data and
// settings folder of its own under one root; and pt-server as a child
// process with its relay. What a test needs to walk several people through
// the program, and to show their screens and logs when a step fails.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "process.hpp"
#include "test_files.hpp"
#include "tmux.hpp"

namespace pt_e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: these tests also run under the sanitizers, many at once.
inline constexpr std::chrono::milliseconds kStep = 60s;

// The last `n` lines of a text.
inline std::string tail_lines(const std::string& text, std::size_t n) {
    std::size_t pos = text.size();
    for (std::size_t seen = 0; pos > 0 && seen <= n;) {
        pos = text.rfind('\n', pos - 1);
        if (pos == std::string::npos) {
            pos = 0;
            break;
        }
        ++seen;
    }
    return text.substr(pos);
}

// A captured screen as one line: every line stripped of the spaces and
// frame lines at its ends and joined with one space, so that a sentence the
// window wrapped at a space reads whole. (A panel beside the text would
// come between its lines: use it on windows without one.)
inline std::string unwrapped(const std::string& screen) {
    const std::string_view frame = "\u2502";
    const auto strip = [&](std::string_view l) {
        for (;;) {
            const std::size_t before = l.size();
            while (!l.empty() && l.front() == ' ')
                l.remove_prefix(1);
            while (!l.empty() && l.back() == ' ')
                l.remove_suffix(1);
            if (l.starts_with(frame))
                l.remove_prefix(frame.size());
            if (l.ends_with(frame))
                l.remove_suffix(frame.size());
            if (l.size() == before)
                return l;
        }
    };
    std::string out;
    std::istringstream in(screen);
    for (std::string l; std::getline(in, l);) {
        const std::string_view kept = strip(l);
        if (kept.empty())
            continue;
        if (!out.empty())
            out += ' ';
        out += kept;
    }
    return out;
}

class Client {
  public:
    Client(fs::path root, std::string exe, std::string label)
        : root_(std::move(root)), exe_(std::move(exe)), label_(std::move(label)) {
        fs::create_directories(root_ / "home");
    }
    ~Client() { t_.reset(); }

    const fs::path& root() const { return root_; }
    fs::path data() const { return root_ / "data"; }
    fs::path downloads() const { return root_ / "incoming"; }

    // Starts the program with `flags` and waits for its welcome. Each run
    // gets a tmux socket of its own: a server still going away must not
    // take the next one with it.
    bool start(const std::string& flags = "", int cols = 120, int rows = 40) {
        t_.reset();
        const fs::path run = root_ / ("run" + std::to_string(++runs_));
        fs::create_directories(run);
        const std::string cmd =
            "cd " + sh_quote(root_.string()) + " && HOME=" + sh_quote((root_ / "home").string()) +
            " " + sh_quote(exe_) + " --data-dir " + sh_quote(data().string()) + " --config-dir " +
            sh_quote((root_ / "config").string()) + (flags.empty() ? "" : " " + flags);
        t_ = std::make_unique<Tmux>(run, cmd, cols, rows);
        return t_->started() && t_->wait_for("You are online.", kStep);
    }

    // /quit, and whether the program then ended with 0.
    bool quit() {
        if (!t_)
            return true;
        t_->type("/quit");
        const auto code = t_->wait_exit(kStep);
        return code && *code == 0;
    }

    // The node's key as /status shows it: 64 hex digits.
    std::string key() {
        t_->type("/status");
        const std::string head = "Key:         ";
        const auto end = std::chrono::steady_clock::now() + kStep;
        while (std::chrono::steady_clock::now() < end) {
            const std::string s = t_->capture();
            const auto at = s.find(head);
            if (at != std::string::npos && s.size() >= at + head.size() + 64)
                return s.substr(at + head.size(), 64);
            std::this_thread::sleep_for(50ms);
        }
        return "";
    }

    Tmux& tmux() const { return *t_; }
    // Literal text and Enter (tmux.hpp waits for the line to take it).
    void type(const std::string& text) const { t_->type(text); }
    // The bottom line of the screen: the input.
    std::string input_line() const {
        std::string s = screen();
        while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
            s.pop_back();
        const auto nl = s.rfind('\n');
        return nl == std::string::npos ? s : s.substr(nl + 1);
    }
    void keys(const std::string& names) const { t_->keys(names); }
    bool wait_for(const std::string& needle, std::chrono::milliseconds limit = kStep) const {
        return t_ && t_->wait_for(needle, limit);
    }
    std::string screen(bool escapes = false) const { return t_ ? t_->capture(escapes) : ""; }
    // wait_for on the screen unwrapped: for a sentence the window may wrap.
    bool wait_for_text(const std::string& needle, std::chrono::milliseconds limit = kStep) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (t_) {
            if (unwrapped(screen()).find(needle) != std::string::npos)
                return true;
            if (std::chrono::steady_clock::now() >= end)
                return false;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // The newest log the node wrote, its last lines.
    std::string log_tail(std::size_t lines = 40) const {
        std::optional<fs::path> newest;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(data(), ec); !ec && it != fs::end(it);
             it.increment(ec)) {
            const auto name = it->path().filename().string();
            if (!it->is_regular_file() || !name.starts_with("plumtrove") || !name.ends_with(".log"))
                continue;
            if (!newest || fs::last_write_time(it->path()) > fs::last_write_time(*newest))
                newest = it->path();
        }
        return newest ? tail_lines(pt_test::read_file(*newest), lines) : "(no log)";
    }

    // The screen and the log, for a failure message.
    std::string report() const {
        return "==== " + label_ + ": screen ====\n" + screen() + "==== " + label_ + ": log ====\n" +
               log_tail() + "\n";
    }

  private:
    fs::path root_;
    std::string exe_;
    std::string label_;
    int runs_ = 0;
    std::unique_ptr<Tmux> t_;
};

// pt-server as a child: plain, as the README starts it, or with `args`.
class Server {
  public:
    Server(const std::string& exe, const fs::path& data, std::vector<std::string> args = {})
        : p_(exe, with_data(data, std::move(args))) {}

    bool wait_ready() { return p_.wait_out("Press Ctrl-C to stop.\n", kStep); }

    // The pts1: code of its banner.
    std::string code() const {
        const std::string head = "Give this code to your friends:  ";
        std::istringstream in(p_.out());
        for (std::string l; std::getline(in, l);)
            if (l.starts_with(head))
                return l.substr(head.size());
        return "";
    }

    // The relay address of its banner ("" when it runs no relay).
    std::string relay_url() const {
        const std::string head = "This server is ALSO your group's relay: ";
        std::istringstream in(p_.out());
        for (std::string l; std::getline(in, l);)
            if (l.starts_with(head))
                return l.substr(head.size());
        return "";
    }

    // Reads until its output (its log included) holds `needle`.
    bool wait_out(const std::string& needle, std::chrono::milliseconds limit = kStep) {
        return p_.wait_out(needle, limit);
    }

    bool stop() {
        p_.signal(SIGINT);
        const auto code = p_.wait_exit(kStep);
        return code && *code == 0;
    }

    std::string report() const {
        return "==== pt-server ====\n" + tail_lines(p_.out(), 30) + tail_lines(p_.err(), 30) + "\n";
    }

  private:
    static std::vector<std::string> with_data(const fs::path& data, std::vector<std::string> a) {
        a.insert(a.begin(), {"--data-dir", data.string()});
        return a;
    }
    Process p_;
};

// pt-server as a child, with a plain-HTTP relay on a loopback port of the
// system's choice, which it binds itself (relay_url() once it is ready):
// no port picked beforehand that another process could take meanwhile.
class RelayServer : public Server {
  public:
    RelayServer(const std::string& exe, const fs::path& data)
        : Server(exe, data, {"--relay-http", "127.0.0.1:0"}) {}
};

// The columns a line of a captured screen takes, counted the simple way
// tmux lays them out: one per code point that is not a combining mark, two
// for the wide ranges a chat screen meets.
inline std::size_t display_width(const std::string& line) {
    std::size_t w = 0;
    for (std::size_t i = 0; i < line.size();) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        const int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        char32_t cp = len == 1 ? c : c & (0x7F >> len);
        for (int k = 1; k < len && i + k < line.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(line[i + k]) & 0x3F);
        i += static_cast<std::size_t>(len);
        const bool combining = (cp >= 0x300 && cp <= 0x36F) || (cp >= 0x1AB0 && cp <= 0x1AFF) ||
                               (cp >= 0x1DC0 && cp <= 0x1DFF) || (cp >= 0x20D0 && cp <= 0x20FF) ||
                               (cp >= 0xFE20 && cp <= 0xFE2F);
        const bool wide = (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
                          (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
                          (cp >= 0xFF00 && cp <= 0xFF60) || (cp >= 0x1F300 && cp <= 0x1FAFF);
        w += combining ? 0 : wide ? 2 : 1;
    }
    return w;
}

// The lines of a captured screen wider than `cols` columns.
inline std::vector<std::string> lines_wider_than(const std::string& screen, std::size_t cols) {
    std::vector<std::string> out;
    std::istringstream in(screen);
    for (std::string l; std::getline(in, l);)
        if (display_width(l) > cols)
            out.push_back(l);
    return out;
}

}  // namespace pt_e2e
