// The terminal session's loop in a real pseudo-terminal, with a real App and
// a channel pair held by the probe program in place of the node: bursts,
// the lost node, settings saves and the ways the session ends.

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "pty_run.hpp"
#include "temp_dir.hpp"

namespace plumtrove {
namespace {

using namespace std::chrono_literals;
using testing::PtyProgram;

std::map<std::string, std::string> read_report(const std::filesystem::path& path) {
    std::map<std::string, std::string> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq != std::string::npos)
            out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

std::vector<std::size_t> numbers(const std::string& list) {
    std::vector<std::size_t> out;
    std::stringstream ss(list);
    std::string item;
    while (std::getline(ss, item, ','))
        out.push_back(std::stoul(item));
    return out;
}

// The alternate screen is entered before anything is drawn.
constexpr std::string_view kAltScreen = "\x1b[?1049h";

class LoopProbe : public ::testing::Test {
  protected:
    std::unique_ptr<PtyProgram> start(const std::string& scenario,
                                      std::optional<std::filesystem::path> config = {}) {
        std::filesystem::remove(report_);  // a run before this one left its own
        std::vector<std::string> args{scenario, report_.string()};
        args.push_back(config ? config->string() : (dir_.path() / "config").string());
        auto p = std::make_unique<PtyProgram>(PT_LOOP_PROBE_PATH, args, 80, 24,
                                              std::vector<std::string>{"TERM=xterm-256color"});
        EXPECT_TRUE(p->started());
        EXPECT_TRUE(p->wait_for(kAltScreen)) << testing::visible(p->output());
        return p;
    }
    // Waits until the probe's report (rewritten after every frame) passes
    // the check; the last report read.
    std::map<std::string, std::string> wait_report(
        const std::function<bool(std::map<std::string, std::string>&)>& ok,
        std::chrono::milliseconds limit = 8s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto r = read_report(report_);
            if (ok(r) || std::chrono::steady_clock::now() >= end)
                return r;
            std::this_thread::sleep_for(10ms);
        }
    }
    // Started: the first frame is drawn, so the signal listeners are there.
    void wait_first_frame() {
        auto r = wait_report([](auto& r) { return !r["frames"].empty() && r["frames"] != "0"; });
        ASSERT_NE(r["frames"], "") << "no frame";
    }
    std::map<std::string, std::string> finish(PtyProgram& p, int sig = SIGTERM) {
        ::kill(p.pid(), sig);
        auto status = p.wait_exit(8s);
        EXPECT_EQ(status, std::optional<int>(0)) << testing::visible(p.output());
        return read_report(report_);
    }

    test::TempDir dir_;
    std::filesystem::path report_ = dir_.path() / "report.txt";
};

TEST_F(LoopProbe, ThousandKeysAllArriveInFewFrames) {
    auto p = start("plain");
    wait_first_frame();
    // 'x' then Ctrl-E (End): single text-like keys, so none is folded into
    // a paste; 1,000 events in all.
    std::string keys;
    for (int i = 0; i < 500; ++i)
        keys += "x\x05";
    ASSERT_TRUE(p->type(keys));
    wait_report([](auto& r) { return r["typed"].size() == 500; });
    auto r = finish(*p);
    EXPECT_EQ(r["result"], "ok");
    EXPECT_EQ(r["typed"], std::string(500, 'x'));
    // Frames drawn while the keys were handled: one per burst of up to 512
    // events, not one per key (ticks may draw again later).
    const auto inputs = numbers(r["input"]);
    std::size_t typing_frames = 0;
    for (std::size_t n : inputs)
        typing_frames += n > 0 && n < 500 ? 1 : 0;
    EXPECT_LE(typing_frames, 3u) << r["input"];
    ASSERT_FALSE(inputs.empty());
    EXPECT_EQ(inputs.back(), 500u);
}

TEST_F(LoopProbe, QueuedNodeEventsTakeTwoPasses) {
    auto p = start("burst");
    wait_report([](auto& r) {
        const auto lines = numbers(r["lines"]);
        return lines.size() >= 3 && lines.back() - lines.front() >= 300;
    });
    auto r = finish(*p);
    const auto lines = numbers(r["lines"]);
    ASSERT_GE(lines.size(), 3u) << r["lines"];
    // The first frame comes before any event; then 257 events, then the rest.
    EXPECT_EQ(lines[1] - lines[0], 257u) << r["lines"];
    EXPECT_EQ(lines[2] - lines[0], 300u) << r["lines"];
}

TEST_F(LoopProbe, LostNodeIsToldOnceAndQuitStillWorks) {
    auto p = start("lost");
    ASSERT_TRUE(p->wait_for("Lost contact"));
    // Typed, not pasted: Enter comes a moment after the text.
    ASSERT_TRUE(p->type("/quit"));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(p->type("\r"));
    auto status = p->wait_exit(8s);
    EXPECT_EQ(status, std::optional<int>(0)) << testing::visible(p->output());
    auto r = read_report(report_);
    EXPECT_EQ(r["result"], "ok");
    EXPECT_EQ(r["lost"], "1");
    // The primary screen is back.
    EXPECT_NE(p->output().rfind("\x1b[?1049l"), std::string::npos);
}

TEST_F(LoopProbe, SettingsSaveFailureFlashesAndGoesOn) {
    dir_.write("not-a-folder", "x");
    auto p = start("save", dir_.path() / "not-a-folder");
    ASSERT_TRUE(p->wait_for("Could not save settings"));
    auto r = finish(*p);
    EXPECT_EQ(r["result"], "ok");
    EXPECT_EQ(r["flash"], "1");
}

TEST_F(LoopProbe, SettingsAreSavedButNeverInDemoMode) {
    for (const std::string scenario : {"save", "demo"}) {
        const auto config = dir_.path() / scenario;
        auto p = start(scenario, config);
        // The save comes right after the first frame.
        wait_first_frame();
        auto r = finish(*p);
        EXPECT_EQ(r["result"], "ok");
        EXPECT_EQ(std::filesystem::exists(config / "config.toml"), scenario == "save") << scenario;
    }
}

TEST_F(LoopProbe, DueSearchRunsAtOnce) {
    auto p = start("search");
    // Due before the session started: sent within the first passes, never
    // after the hour-long idle wait.
    auto r = wait_report([](auto& r) { return r["search"] == "1"; }, 3s);
    EXPECT_EQ(r["search"], "1") << r["frames"];
    r = finish(*p);
    EXPECT_EQ(r["result"], "ok");
}

TEST_F(LoopProbe, OutsideSignalsEndTheSessionCleanly) {
    for (int sig : {SIGHUP, SIGTERM, SIGINT}) {
        auto p = start("plain");
        wait_first_frame();
        auto r = finish(*p, sig);
        EXPECT_EQ(r["result"], "ok") << sig;
        EXPECT_EQ(r["shutdown"], "0") << sig;  // the entry sends it, not the loop
    }
}

}  // namespace
}  // namespace plumtrove
