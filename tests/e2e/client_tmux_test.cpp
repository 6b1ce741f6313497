// The plumtrove program in tmux, as a new user meets it: the demo's first
// screens and commands, resizing, quitting, outside signals and a crash, a
// bad theme name, and a real node on a fresh data folder, where the user's own
// chat line is drawn once.

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "temp_dir.hpp"
#include "tmux.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pt_e2e::sh_quote;
using pt_e2e::shell;
using pt_e2e::Tmux;

const std::string kExe = PT_CLIENT_EXE;
constexpr auto kExitLimit = 8s;  // the node's 7 s plus one

bool can_unshare() {
    static const bool ok = [] {
        bool r = false;
        shell("unshare -rn true", &r);
        return r;
    }();
    return ok;
}

class ClientTmux : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!pt_e2e::have_tmux())
            GTEST_SKIP() << "tmux is not installed";
        fs::create_directories(home_);
        fs::create_directories(tmp_);
        dir_.write("file", "x");
    }

    // The demo with fresh HOME and TMPDIR, its data folder under a regular
    // file (never created), and without a network when that can be arranged.
    std::string demo_command(const std::string& extra = "") const {
        return env() + (can_unshare() ? "unshare -rn " : "") + sh_quote(kExe) +
               " --demo --data-dir " + sh_quote((dir_.path() / "file" / "data").string()) +
               " --config-dir " + sh_quote(config_.string()) + extra;
    }
    std::string data_marker() const { return (dir_.path() / "file" / "data").string(); }
    std::string env() const {
        return "cd " + sh_quote(dir_.path().string()) + " && HOME=" + sh_quote(home_.string()) +
               " TMPDIR=" + sh_quote(tmp_.string()) + " ";
    }

    void expect_ended_cleanly(const Tmux& t) {
        EXPECT_EQ(t.wait_exit(kExitLimit), std::optional<int>(0));
        const std::string screen = t.capture();
        EXPECT_NE(screen.find("Shutting down..."), std::string::npos) << screen;
        // The primary screen is back: none of the session is left on it.
        EXPECT_EQ(screen.find("morning everyone"), std::string::npos) << screen;
        EXPECT_FALSE(fs::exists(config_ / "config.toml"));
        EXPECT_TRUE(fs::is_empty(tmp_)) << "the demo left files in TMPDIR";
    }

    plumtrove::test::TempDir dir_;
    fs::path home_ = dir_.path() / "home";
    fs::path tmp_ = dir_.path() / "tmp";
    fs::path config_ = dir_.path() / "config";
};

// Every escape sequence on the screen is a colour or attribute (SGR), and
// no bell or right-to-left override came through from the demo's texts.
void expect_only_sgr(const std::string& screen) {
    EXPECT_EQ(screen.find('\x07'), std::string::npos) << "a bell reached the screen";
    EXPECT_EQ(screen.find("\u202e"), std::string::npos) << "an RLO reached the screen";
    for (auto pos = screen.find('\x1b'); pos != std::string::npos;
         pos = screen.find('\x1b', pos + 1)) {
        ASSERT_LT(pos + 1, screen.size());
        ASSERT_EQ(screen[pos + 1], '[') << screen.substr(pos, 20);
        auto end = pos + 2;
        while (end < screen.size() && (std::isdigit(static_cast<unsigned char>(screen[end])) ||
                                       screen[end] == ';' || screen[end] == ':'))
            ++end;
        ASSERT_LT(end, screen.size());
        EXPECT_EQ(screen[end], 'm') << "not SGR: " << screen.substr(pos + 1, 20);
    }
}

TEST_F(ClientTmux, DemoWalkthrough) {
    Tmux t(dir_.path(), demo_command());
    ASSERT_TRUE(t.started()) << t.start_output();
    ASSERT_TRUE(t.wait_for("morning everyone!")) << t.capture();
    EXPECT_TRUE(t.wait_for("#photos")) << t.capture();
    expect_only_sgr(t.capture(true));

    t.type("/list");
    EXPECT_TRUE(t.wait_for("(8+)")) << t.capture();
    EXPECT_TRUE(t.wait_for("There are more rooms")) << t.capture();
    t.type("/join family");
    EXPECT_TRUE(t.wait_for("#family")) << t.capture();
    t.type("/msg alice hi");
    EXPECT_TRUE(t.wait_for("\U0001F44D see you there")) << t.capture();

    // Smaller, then back: every size is drawn whole, nothing stale remains.
    t.resize(80, 24);
    ASSERT_TRUE(t.wait_for("see you there")) << t.capture();
    const std::string small = t.capture();
    t.resize(120, 40);
    const auto end = std::chrono::steady_clock::now() + 10s;
    std::string big;
    for (;;) {
        big = t.capture();
        std::size_t rows = 0, widest = 0;
        std::istringstream in(big);
        for (std::string line; std::getline(in, line); ++rows)
            widest = std::max(widest, line.size());
        if (rows >= 40 && widest > 80)
            break;
        ASSERT_LT(std::chrono::steady_clock::now(), end) << big;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(big, small);
    EXPECT_NE(big.find("see you there"), std::string::npos) << big;

    t.type("/quit");
    t.type("/quit");
    expect_ended_cleanly(t);
}

// A new user's first minute: the demo as `make demo` starts it, the quick
// start from /help, and after /quit the terminal as it was: the primary
// screen, a visible cursor, and the line discipline back in cooked mode.
TEST_F(ClientTmux, NewUserDemoHelpAndQuit) {
    const fs::path stty = dir_.path() / "stty.txt";
    Tmux t(dir_.path(), "( " + demo_command() + " ); s=$?; stty -a > " + sh_quote(stty.string()) +
                            "; exit $s");
    ASSERT_TRUE(t.started()) << t.start_output();
    ASSERT_TRUE(t.wait_for("morning everyone!")) << t.capture();
    EXPECT_EQ(pt_e2e::shell(t.tmux("display -p -t t '#{alternate_on}'")), "1\n");

    t.type("/help");
    EXPECT_TRUE(t.wait_for("Quick start (/help <cmd> for details")) << t.capture();

    t.type("/quit");
    t.type("/quit");
    ASSERT_EQ(t.wait_exit(kExitLimit), std::optional<int>(0)) << t.capture();
    EXPECT_EQ(pt_e2e::shell(t.tmux("display -p -t t '#{alternate_on} #{cursor_flag}'")), "0 1\n");
    std::ifstream in(stty);
    std::set<std::string> modes;
    for (std::string word; in >> word;)
        modes.insert(word);
    // Cooked mode: canonical input, echo and signals on.
    for (const char* mode : {"icanon", "echo", "isig", "icrnl"})
        EXPECT_TRUE(modes.contains(mode)) << mode << " is off";
}

TEST_F(ClientTmux, OutsideSignalsRestoreAndExit) {
    for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
        SCOPED_TRACE(sig);
        // A tmux server of its own each time: the last one may still be
        // going away from the same socket.
        const fs::path own = dir_.path() / ("signal-" + std::to_string(sig));
        fs::create_directories(own);
        Tmux t(own, demo_command());
        ASSERT_TRUE(t.started()) << t.start_output();
        ASSERT_TRUE(t.wait_for("morning everyone!")) << t.capture();
        const int pid = pt_e2e::find_process(kExe, data_marker());
        ASSERT_GT(pid, 0);
        ::kill(pid, sig);
        expect_ended_cleanly(t);
    }
}

// A closed terminal hangs up twice: once itself and once more when the shell
// that owns it ends. The second one comes while the node is shutting down
// and must not end the process before the node has closed its connections
// and saved.
TEST_F(ClientTmux, SecondHangUpDuringShutdownIsIgnored) {
    const fs::path data = dir_.path() / "node";
    Tmux t(dir_.path(),
           env() + sh_quote(kExe) + " --offline --data-dir " + sh_quote(data.string()));
    ASSERT_TRUE(t.started()) << t.start_output();
    ASSERT_TRUE(t.wait_for("/create friends", 20s)) << t.capture();
    const int pid = pt_e2e::find_process(kExe, data.string());
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGHUP);
    ASSERT_TRUE(t.wait_for("Shutting down...")) << t.capture();
    ::kill(pid, SIGHUP);
    EXPECT_EQ(t.wait_exit(kExitLimit), std::optional<int>(0)) << t.capture();
}

TEST_F(ClientTmux, CrashLeavesAUsableTerminal) {
    const fs::path stty = dir_.path() / "stty.txt";
    Tmux t(dir_.path(), demo_command() + "; stty -a > " + sh_quote(stty.string()));
    ASSERT_TRUE(t.started()) << t.start_output();
    ASSERT_TRUE(t.wait_for("morning everyone!")) << t.capture();
    const int pid = pt_e2e::find_process(kExe, data_marker());
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGSEGV);
    const auto end = std::chrono::steady_clock::now() + kExitLimit;
    while (!fs::exists(stty) || fs::file_size(stty) == 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), end) << t.capture();
        std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(100ms);
    std::ifstream f(stty);
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string modes = " " + ss.str();
    EXPECT_NE(modes.find(" icanon"), std::string::npos) << modes;
    EXPECT_NE(modes.find(" echo "), std::string::npos) << modes;
}

TEST_F(ClientTmux, UnknownThemeFallsBackToMocha) {
    Tmux t(dir_.path(), demo_command(" --theme nosuch"));
    ASSERT_TRUE(t.started()) << t.start_output();
    ASSERT_TRUE(t.wait_for("morning everyone!")) << t.capture();
    t.keys("M-1");
    EXPECT_TRUE(t.wait_for("No theme called \"nosuch\"; using mocha.")) << t.capture();
    t.type("/quit");
    t.type("/quit");
    expect_ended_cleanly(t);
}

TEST_F(ClientTmux, RealNodeOnAFreshFolder) {
    const fs::path data = dir_.path() / "node";
    Tmux t(dir_.path(),
           env() + sh_quote(kExe) + " --offline --data-dir " + sh_quote(data.string()));
    ASSERT_TRUE(t.started()) << t.start_output();
    ASSERT_TRUE(t.wait_for("(status)", 20s)) << t.capture();
    // A user without rooms is shown the first steps under the welcome.
    EXPECT_TRUE(t.wait_for("Getting started - three steps:", 20s)) << t.capture();
    EXPECT_TRUE(t.wait_for("/create friends")) << t.capture();
    t.type("/quit");
    EXPECT_EQ(t.wait_exit(kExitLimit), std::optional<int>(0)) << t.capture();
    EXPECT_NE(t.capture().find("Shutting down..."), std::string::npos) << t.capture();
    EXPECT_TRUE(fs::exists(data / "identity.key"));
}

// The user's own line on a real node: on the screen once, drawn from the
// node's echo alone. The node echoes lines in the order they are typed, so
// when the second line is drawn any second copy of the first would be too.
TEST_F(ClientTmux, OwnChatLineIsDrawnOnce) {
    const fs::path data = dir_.path() / "node";
    Tmux t(dir_.path(),
           env() + sh_quote(kExe) + " --offline --data-dir " + sh_quote(data.string()));
    ASSERT_TRUE(t.started()) << t.start_output();
    ASSERT_TRUE(t.wait_for("(status)", 20s)) << t.capture();
    t.type("/create friends");
    ASSERT_TRUE(t.wait_for("#friends", 20s)) << t.capture();
    const std::string first = "only once, please";
    t.type(first);
    ASSERT_TRUE(t.wait_for(first)) << t.capture();
    t.type("and then this one");
    ASSERT_TRUE(t.wait_for("and then this one")) << t.capture();
    const std::string screen = t.capture();
    std::size_t copies = 0;
    for (auto at = screen.find(first); at != std::string::npos; at = screen.find(first, at + 1))
        ++copies;
    EXPECT_EQ(copies, 1u) << screen;
    t.type("/quit");
    EXPECT_EQ(t.wait_exit(kExitLimit), std::optional<int>(0)) << t.capture();
}

}  // namespace
