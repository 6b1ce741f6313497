// Drives the probe program in a real terminal (tmux): key presses, a paste
// and a resize must arrive as the right events, and quitting must leave the
// screen as it was.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace plumtrove {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string sh_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Runs a shell command; returns its standard output and sets `ok`.
std::string run(const std::string& cmd, bool* ok = nullptr) {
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
    int st = ::pclose(p);
    if (ok)
        *ok = WIFEXITED(st) && WEXITSTATUS(st) == 0;
    return out;
}

class TmuxProbe : public ::testing::Test {
  protected:
    void SetUp() override {
        if (run("command -v tmux").empty())
            GTEST_SKIP() << "tmux is not installed";
        dir_ = fs::temp_directory_path() / ("pt-probe-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        log_ = dir_ / "events.log";
        socket_ = (dir_ / "tmux.sock").string();
        bool ok = false;
        std::string out = run(tmux("-f /dev/null new-session -d -s probe -x 80 -y 24 " +
                                   sh_quote(std::string(PT_PROBE_PATH) + " " + log_.string())) +
                                  " && " + tmux("set-option -t probe remain-on-exit on"),
                              &ok);
        ASSERT_TRUE(ok) << out;
        started_ = true;
        ASSERT_TRUE(wait_for_line("ready")) << lines_text();
    }
    void TearDown() override {
        if (started_)
            run(tmux("kill-server"));
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    std::string tmux(const std::string& args) {
        return "tmux -S " + sh_quote(socket_) + " " + args;
    }

    std::vector<std::string> lines() {
        std::ifstream in(log_);
        std::vector<std::string> out;
        std::string line;
        while (std::getline(in, line))
            out.push_back(line);
        return out;
    }
    std::string lines_text() {
        std::string s;
        for (auto& l : lines())
            s += l + "\n";
        return s;
    }
    // Waits (up to 10 s) until the log holds `line`.
    bool wait_for_line(const std::string& line) {
        for (int i = 0; i < 1000; ++i) {
            for (auto& l : lines())
                if (l == line)
                    return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    std::string capture() { return run(tmux("capture-pane -p -t probe")); }
    bool wait_for_screen(const std::string& text) {
        for (int i = 0; i < 1000; ++i) {
            if (capture().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    void keys(const std::string& args) {
        bool ok = false;
        std::string out = run(tmux("send-keys -t probe " + args), &ok);
        ASSERT_TRUE(ok) << out;
    }

    fs::path dir_, log_;
    std::string socket_;
    bool started_ = false;
};

TEST_F(TmuxProbe, KeysPasteResizeAndRestore) {
    EXPECT_TRUE(wait_for_screen("probe 80x24")) << capture();
    EXPECT_EQ(run(tmux("display-message -p -t probe '#{alternate_on}'")), "1\n");

    // Each key on its own, waiting for it, so that no two fold into a paste.
    const std::pair<const char*, const char*> presses[] = {
        {"a", "Key(a)"},
        {"C-c", "Key(Ctrl+c)"},
        {"C-s", "Key(Ctrl+s)"},
        {"C-v", "Key(Ctrl+v)"},
        {"M-x", "Key(Alt+x)"},
        {"Up", "Key(Up)"},
        {"C-Right", "Key(Ctrl+Right)"},
        {"F5", "Key(F5)"},
        {"BTab", "Key(Shift+BackTab)"},
        {"Enter", "Key(Enter)"},
        {"Escape", "Key(Esc)"},
        {"PageDown", "Key(PageDown)"},
    };
    for (auto [key, want] : presses) {
        keys(key);
        EXPECT_TRUE(wait_for_line(want)) << key << "\n" << lines_text();
    }
    keys("-l " + sh_quote("\xc3\xa9"));
    EXPECT_TRUE(wait_for_line("Key(U+00E9)")) << lines_text();

    // A bracketed paste of two lines (tmux sends its line feeds as CR).
    bool ok = false;
    run(tmux("set-buffer -b p " + sh_quote("hello\nworld")), &ok);
    ASSERT_TRUE(ok);
    run(tmux("paste-buffer -p -b p -t probe"), &ok);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(wait_for_line("Paste(hello\\nworld)")) << lines_text();

    // Without bracketed paste the text arrives as typed keys (a line feed
    // as Enter) in one burst, and is folded back into one paste.
    run(tmux("set-buffer -b k " + sh_quote("one two\nthree")), &ok);
    ASSERT_TRUE(ok);
    run(tmux("paste-buffer -b k -t probe"), &ok);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(wait_for_line("Paste(one two\\nthree)")) << lines_text();
    EXPECT_TRUE(wait_for_screen("Paste(one two\\nthree)")) << capture();

    run(tmux("resize-window -t probe -x 100 -y 30"), &ok);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(wait_for_line("Resize(100x30)")) << lines_text();
    EXPECT_TRUE(wait_for_screen("probe 100x30")) << capture();

    keys("q");
    EXPECT_TRUE(wait_for_line("done")) << lines_text();
    EXPECT_TRUE(wait_for_screen("probe: done")) << capture();
    std::string screen = capture();
    // Back on the normal screen: none of the probe's frame is left.
    EXPECT_EQ(screen.find("probe 100x30"), std::string::npos) << screen;
    EXPECT_EQ(run(tmux("display-message -p -t probe '#{alternate_on}'")), "0\n");
}

}  // namespace
}  // namespace plumtrove
