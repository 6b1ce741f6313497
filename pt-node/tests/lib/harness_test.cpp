// The node as a process (pt-node-harness): what only a process shows, such
// as the process-wide log and a kill in the middle of a save.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/api_json.hpp"
#include "log_fixture.hpp"
#include "obs/translog.hpp"
#include "shares/sets.hpp"
#include "store/store.hpp"

// Runs the node as a child process and checks what can be seen from outside: its output lines, its
// exit status, its log files and state.json. A test prepares a temporary folder, starts a Harness
// on it, waits for the key line, then writes commands or kills the process. Reading consumes the
// output, so the order of waits matters: a line passed over by one wait is gone for the next. Logs
// are read only after the process has been reaped, when nothing can still be added to them.
extern char** environ;

namespace pt_node {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A running pt-node-harness with pipes on its standard input and output.
class Harness {
  public:
    Harness(const fs::path& data, std::vector<std::string> extra,
            std::vector<std::string> env_add = {}) {
        // O_CLOEXEC keeps these four descriptors out of the child, which gets only the copies that
        // dup2 makes on 0 and 1. A child holding in[1] itself would never see the end of its own
        // input.
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        std::vector<std::string> args = {PT_NODE_HARNESS, "--data-dir", data.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        // argv and envp point into the strings of args and env, so both vectors must stay
        // unchanged until posix_spawn returns.
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            env.emplace_back(*e);
        env.insert(env.end(), env_add.begin(), env_add.end());
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        if (posix_spawn(&pid_, PT_NODE_HARNESS, &fa, nullptr, argv.data(), envp.data()) != 0)
            throw std::runtime_error("spawn");
        // The child's ends are closed here as well: while this process held out[1], read would
        // never report the end of output after the child died.
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~Harness() {
        // kill9() and wait() set pid_ to -1 once the process is reaped. The check matters because
        // kill with -1 signals every process the user may signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(in_);
        ::close(out_);
    }

    // The next line of output, or "" after `limit` or at its end.
    std::string line(std::chrono::milliseconds limit = 20s) {
        // One deadline covers the whole call, however many reads a line takes. A complete line
        // already in buf_ is returned even when no time is left; an unfinished one stays there for
        // the next call. An empty output line looks the same as the end.
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto nl = buf_.find('\n'); nl != std::string::npos) {
                std::string l = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return l;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return "";
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return "";
            char chunk[256];
            const ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0)
                return "";
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Reads lines until one holds `piece`; false at the end or after `limit`.
    bool wait_for(const std::string& piece, std::chrono::milliseconds limit = 20s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            // Each call gets only the time that remains, so many lines that do not match cannot
            // stretch the limit. Those lines are dropped.
            const std::string l = line(left);
            if (l.empty())
                return false;
            if (l.find(piece) != std::string::npos)
                return true;
        }
        return false;
    }
    // Started and reachable: the key line has come.
    bool ready() { return wait_for("{\"key\":"); }
    bool stopped() { return wait_for("Stopped"); }
    void send(const std::string& l) { (void)!::write(in_, (l + "\n").data(), l.size() + 1); }
    // Needs a process that is still unreaped. It returns after waitpid, so the killed process can
    // no longer write to the data folder.
    void kill9() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // The exit status, waiting for the process to end.
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    // Bytes read but not yet returned: a read of up to 256 bytes may bring several lines and part
    // of another.
    std::string buf_;
};

// Starts a harness on `data` and stops it in order; returns false on any
// deviation.
bool start_and_stop(const fs::path& data, std::vector<std::string> env_add = {}) {
    Harness h(data, {}, std::move(env_add));
    // A failed expectation marks the test but does not leave the function; the returned value
    // reflects the exit status alone.
    EXPECT_TRUE(h.ready());
    h.send("shutdown");
    EXPECT_TRUE(h.stopped());
    return h.wait() == 0;
}

// Reads the process's main log files in `logs`.
std::string main_logs(const fs::path& logs) {
    std::string text;
    // The directory order is unspecified, so the joined text need not be in time order across
    // files.
    for (const auto& e : fs::directory_iterator(logs))
        if (e.path().filename().string().starts_with("plumtrove"))
            text += pt_test::read_file(e.path());
    return text;
}

TEST(HarnessTest, LogsGoToPtLogDirAndOpenTransfersAreWarnedOnce) {
    pt_test::TempDir root("pt_harness_");
    const fs::path data = root.path() / "data";
    const fs::path logs = root.path() / "elsewhere";
    fs::create_directories(data);
    {
        std::ofstream out(data / "transfers.jsonl");
        // Two transfers with a start and no end: the log must show one warning with a count of 2,
        // not one for each.
        for (std::uint64_t id : {1, 2}) {
            obs::translog::Rec r;
            r.t = "start";
            r.run = 1;
            r.id = id;
            r.ts_ms = 5;
            r.dir = "down";
            r.peer = std::string(64, 'a');
            r.root16 = std::string(16, '0');
            out << r.to_line();
        }
    }
    ASSERT_TRUE(start_and_stop(data, {"PT_LOG_DIR=" + logs.string(), "PT_LOG=info"}));
    EXPECT_FALSE(fs::exists(data / "logs"));
    const std::string text = main_logs(logs);
    int warnings = 0;
    std::size_t at = 0;
    const std::string msg = "transfers from the previous run never finished; marked as interrupted";
    while ((at = text.find(msg, at)) != std::string::npos) {
        ++warnings;
        const auto eol = text.find('\n', at);
        EXPECT_NE(text.substr(at, eol - at).find("\"count\":2"), std::string::npos);
        at = eol;
    }
    EXPECT_EQ(warnings, 1) << text;
}

// A room whose own share list cannot be rebuilt at start (more own shares
// than a set may hold) is a warning in the log; the user gets no notice.
TEST(HarnessTest, AShareListThatCannotBeRebuiltAtStartIsLoggedNotShown) {
    pt_test::TempDir root("pt_harness_");
    const fs::path data = root.path() / "data";
    const fs::path logs = root.path() / "logs";
    {
        auto st = store::Store::open(data);
        ASSERT_TRUE(st) << st.error().full();
        std::vector<store::ShareRec> shares;
        // Counts from 0 up to and including the limit, which makes one share too many. The limit
        // must stay below 255, or the 8-bit counter would wrap and the loop never end.
        for (std::uint8_t i = 0; i <= shares::sets::kMaxOwnShares; ++i) {
            store::ShareRec r;
            r.id.fill(i);
            r.raw.fill(i);
            r.room.fill(7);
            r.name = "share " + std::to_string(i);
            r.mine = true;
            r.root_dir = root.path();
            shares.push_back(r);
        }
        ASSERT_TRUE((*st)->save_shares(shares));
    }
    Harness h(data, {}, {"PT_LOG_DIR=" + logs.string(), "PT_LOG=info"});
    ASSERT_TRUE(h.ready());
    h.send("shutdown");
    std::string events;
    // Collects everything up to the end of output. The key line is printed before the first event,
    // so ready() has skipped no notice.
    for (std::string l = h.line(); !l.empty(); l = h.line())
        events += l + "\n";
    EXPECT_EQ(h.wait(), 0);
    EXPECT_NE(events.find("Stopped"), std::string::npos) << events;
    EXPECT_EQ(events.find("share list"), std::string::npos) << events;
    const std::string text = main_logs(logs);
    const std::string msg = "could not refresh the share list for a room: you can share at most " +
                            std::to_string(shares::sets::kMaxOwnShares) +
                            " things per room; remove one first";
    const auto at = text.find(msg);
    ASSERT_NE(at, std::string::npos) << text;
    // Start of the line holding the message. On the first line rfind gives npos, and npos + 1
    // wraps to 0.
    const auto bol = text.rfind('\n', at) + 1;
    EXPECT_NE(text.substr(bol, at - bol).find("\"level\":\"WARN\""), std::string::npos)
        << text.substr(bol, text.find('\n', at) - bol);
}

// Commands go in as JSON lines: a snapshot asked for comes out as a second
// Identity; a line that is no command is answered and changes nothing.
TEST(HarnessTest, CommandsAsJsonLines) {
    pt_test::TempDir root("pt_harness_");
    Harness h(root.path() / "data", {"--nick", "cmd"});
    ASSERT_TRUE(h.ready());
    // Takes the Identity sent at start, so that the one awaited below can only be the answer to
    // Snapshot.
    ASSERT_TRUE(h.wait_for("\"Identity\""));
    h.send("{\"NoSuchCommand\":{}}");
    EXPECT_TRUE(h.wait_for("bad command: "));
    h.send(api::to_json(api::Command::Snapshot{}));
    EXPECT_TRUE(h.wait_for("\"Identity\""));
    h.send("shutdown");
    EXPECT_TRUE(h.stopped());
    EXPECT_EQ(h.wait(), 0);
}

bool state_parses(const fs::path& data) {
    if (!fs::exists(data / "state.json"))
        return true;  // killed before the first save
    // With exceptions off, a cut-off or empty file parses to a discarded value, which is not an
    // object.
    return nlohmann::json::parse(pt_test::read_file(data / "state.json"), nullptr, false)
        .is_object();
}

TEST(HarnessTest, KilledInTheMiddleOfSavesRestartsEveryTime) {
    pt_test::TempDir root("pt_harness_");
    const fs::path data = root.path() / "data";
    // A fixed seed repeats the same delays with the same standard library; the failure messages
    // give the round to look at.
    const unsigned seed = 20261218;
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> moment_ms(0, 150);
    // All rounds share one folder, so each starts from what the previous kill and restart left.
    for (int round = 0; round < 20; ++round) {
        const int ms = moment_ms(rng);
        {
            Harness h(data, {"--churn"});
            ASSERT_TRUE(h.ready()) << "seed " << seed << " round " << round;
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            h.kill9();
        }
        // Checked before the restart, whose own saves would replace the file the kill left behind.
        ASSERT_TRUE(state_parses(data))
            << "seed " << seed << " round " << round << " at " << ms << " ms";
        ASSERT_TRUE(start_and_stop(data)) << "seed " << seed << " round " << round;
    }
}

TEST(HarnessTest, NothingWritesStateAfterStoppedDuringChurn) {
    pt_test::TempDir root("pt_harness_");
    const fs::path data = root.path() / "data";
    {
        // For 400 ms after Stopped the churn goes on changing contacts and calling save, which is
        // the window under test.
        Harness h(data, {"--churn", "--linger-ms", "400"});
        ASSERT_TRUE(h.ready());
        std::this_thread::sleep_for(200ms);
        h.send("shutdown");
        ASSERT_TRUE(h.stopped());
        // Taken inside that window and compared after the exit. The time catches a rewrite with
        // equal bytes, the bytes a change too quick for the file time to show.
        const std::string bytes = pt_test::read_file(data / "state.json");
        const auto mtime = fs::last_write_time(data / "state.json");
        EXPECT_EQ(h.wait(), 0);
        EXPECT_EQ(pt_test::read_file(data / "state.json"), bytes);
        EXPECT_EQ(fs::last_write_time(data / "state.json"), mtime);
        EXPECT_TRUE(nlohmann::json::parse(bytes, nullptr, false).is_object());
    }
    // The folder must also open again after a shutdown in the middle of saves.
    EXPECT_TRUE(start_and_stop(data));
}

}  // namespace
}  // namespace pt_node
