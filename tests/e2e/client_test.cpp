// The plumtrove program as a child process: exit statuses and texts of the
// command line and start-up, a data folder in use, a session without a
// terminal, and a demo session in a pseudo-terminal.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "process.hpp"
#include "pty_run.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using plumtrove::testing::PtyProgram;
using pt_e2e::Process;

const std::string kExe = PT_CLIENT_EXE;
// Every way out comes within the node's 7 s plus one.
constexpr auto kExitLimit = 8s;

// Read in binary so that line ends are compared exactly. If the file cannot be opened the result
// is empty, and the help row fails instead of passing unnoticed.
std::string golden_usage() {
    std::ifstream in(std::string(PT_SOURCE_DIR) + "/plumtrove/tests/testdata/cli/usage.txt",
                     std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Inside single quotes the shell treats only the quote itself as special, so each one closes the
// string, adds an escaped quote and opens it again: a'b becomes 'a'\''b'.
std::string sh_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

TEST(ClientProgram, CommandLineOutcomes) {
    struct Row {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    const Row rows[] = {
        {"help", {"--help"}, 0, golden_usage(), ""},
        {"version", {"-V"}, 0, "plumtrove 0.1.0 (protocol 1)\n", ""},
        {"unknown option",
         {"--bogus"},
         2,
         "",
         "plumtrove: Unknown option \"--bogus\". Try --help.\n"},
        {"demo with get",
         {"--demo", "get", "pt1:abcdefgh"},
         2,
         "",
         "plumtrove: --demo only works with the chat screen, not with send or get.\n"},
    };
    // Each row gets its own process, and both output streams are compared whole, so text on the
    // wrong stream fails the row too.
    for (const Row& r : rows) {
        Process p(kExe, r.args);
        EXPECT_EQ(p.wait_exit(kExitLimit), std::optional<int>(r.status)) << r.name;
        EXPECT_EQ(p.out(), r.out) << r.name;
        EXPECT_EQ(p.err(), r.err) << r.name;
    }
}

TEST(ClientProgram, OneShotRefusesAMissingFileBeforeAnyStart) {
    plumtrove::test::TempDir dir;
    Process p(kExe, {"--data-dir", (dir.path() / "d").string(), "send", "x.txt"});
    EXPECT_EQ(p.wait_exit(kExitLimit), std::optional<int>(2));
    EXPECT_EQ(p.err(), "plumtrove: I can't find that file: x.txt\n");
    // The lock file would be made on start-up, so its absence shows that the file check came
    // first.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "d" / "node.lock"));
}

TEST(ClientProgram, UnwritableDataFolder) {
    // Under a regular file: no mode bits involved, so root fails too.
    plumtrove::test::TempDir dir;
    dir.write("file", "x");
    const fs::path data = dir.path() / "file" / "data";
    Process p(kExe, {"--data-dir", data.string()});
    EXPECT_EQ(p.wait_exit(kExitLimit), std::optional<int>(1));
    EXPECT_TRUE(p.err().starts_with("plumtrove: Plumtrove keeps everything in its own folder"))
        << p.err();
    EXPECT_EQ(p.out(), "");
}

TEST(ClientProgram, DemoSkipsTheDataFolder) {
    plumtrove::test::TempDir dir;
    dir.write("file", "x");
    fs::create_directories(dir.path() / "tmp");
    // The same impossible path as in the test above: a demo that tried to create its data folder
    // could not start.
    const fs::path data = dir.path() / "file" / "data";
    // HOME and TMPDIR point into the test's own folder, so nothing outside is touched and the
    // check for an empty tmp sees only what this run left.
    PtyProgram p(kExe, {"--demo", "--data-dir", data.string()}, 120, 40,
                 {"HOME=" + dir.path().string(), "TMPDIR=" + (dir.path() / "tmp").string(),
                  "TERM=xterm-256color"});
    // This sequence switches to the alternate screen, so the session has taken over the terminal.
    // The signal is sent only after that and the first frame.
    ASSERT_TRUE(p.wait_for("\x1b[?1049h")) << plumtrove::testing::visible(p.output());
    // The first frame is written whole (the screen was just cleared), so
    // its texts arrive in one piece; later frames write only changed cells.
    ASSERT_TRUE(p.wait_for("(status)"));
    ::kill(p.pid(), SIGTERM);
    // Status 0 means that the program handled SIGTERM and left in order, as the signal's default
    // action would have killed it.
    EXPECT_EQ(p.wait_exit(kExitLimit), std::optional<int>(0));
    EXPECT_NE(p.output().find("Shutting down..."), std::string::npos);
    EXPECT_FALSE(fs::exists(data));
    // The demo's own log folder is gone again.
    EXPECT_TRUE(fs::is_empty(dir.path() / "tmp"));
}

TEST(ClientProgram, DataFolderInUse) {
    plumtrove::test::TempDir dir;
    const fs::path data = dir.path() / "data";
    fs::create_directories(data);
    { std::ofstream(data / "node.lock"); }
    // The child reports over `ready` that it has the lock, and the parent ends the child by
    // closing its end of `release`. Both pipes are made before the fork so that each process has
    // them.
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        ::close(release[1]);  // else the read below never sees the end
        const int fd = ::open((data / "node.lock").c_str(), O_RDWR);
        // Sends 1 only if the file was opened and the lock taken, so a failed set-up stops the
        // test instead of letting it run without a lock.
        char b = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 1 : 0;
        [[maybe_unused]] auto w = ::write(ready[1], &b, 1);
        // Blocks until the parent closes its write end. The lock is held all that time and goes
        // when the child exits.
        [[maybe_unused]] auto r = ::read(release[0], &b, 1);
        ::_exit(0);
    }
    char b = 0;
    // Waiting for this byte makes sure the lock is taken before the program starts. Otherwise the
    // program could get it first.
    ASSERT_EQ(::read(ready[0], &b, 1), 1);
    ASSERT_EQ(b, 1);

    PtyProgram p(kExe, {"--data-dir", data.string()}, 80, 24, {"HOME=" + dir.path().string()});
    EXPECT_EQ(p.wait_exit(kExitLimit), std::optional<int>(1));
    const std::string& o = p.output();
    // The lines end in \r\n because the text passes through a terminal.
    EXPECT_NE(o.find("Plumtrove could not start.\r\n  Reason: "), std::string::npos)
        << plumtrove::testing::visible(o);
    EXPECT_NE(o.find("\r\n  Data folder: " + data.string() + "\r\n  Try --demo"), std::string::npos)
        << plumtrove::testing::visible(o);
    // No escape byte at all means the error was reported before the screen was set up.
    EXPECT_EQ(o.find('\x1b'), std::string::npos) << "terminal bytes were written";

    ::close(release[1]);
    ::waitpid(holder, nullptr, 0);
    // release[1] is missing here because it was closed above to let the holder finish, before
    // waitpid.
    for (int fd : {ready[0], ready[1], release[0]})
        ::close(fd);
}

TEST(ClientProgram, NoTerminalIsATerminalError) {
    plumtrove::test::TempDir dir;
    fs::create_directories(dir.path() / "tmp");
    // setsid puts the program in a new session without a controlling terminal, and standard input
    // is /dev/null, so it cannot reach a terminal even when the tests run in one. exec replaces
    // the shell. The paths are quoted because they may contain spaces.
    const std::string cmd = "HOME=" + sh_quote(dir.path().string()) +
                            " TMPDIR=" + sh_quote((dir.path() / "tmp").string()) + " exec setsid " +
                            sh_quote(kExe) + " --demo --data-dir " +
                            sh_quote((dir.path() / "d").string()) + " </dev/null";
    Process p("/bin/sh", {"-c", cmd});
    EXPECT_EQ(p.wait_exit(kExitLimit), std::optional<int>(1));
    EXPECT_TRUE(p.err().starts_with("Plumtrove stopped because of a terminal error: ")) << p.err();
    // The session never began, so there is no farewell text, and the data folder is not created
    // either.
    EXPECT_EQ(p.out().find("Shutting down..."), std::string::npos) << p.out();
    EXPECT_FALSE(fs::exists(dir.path() / "d"));
}

}  // namespace
