// plumtrove send and plumtrove get as two processes on loopback, each with a
// data folder of its own and no relays: the sender's answers come through a
// named pipe on its standard input, the code is read from its output.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "process.hpp"
#include "temp_dir.hpp"
#include "test_files.hpp"
#include "ticket.hpp"
#include "unique_fd.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pt_e2e::Process;

const std::string kExe = PT_CLIENT_EXE;
constexpr auto kLimit = std::chrono::milliseconds(60s);

std::string sh_quote(const fs::path& p) {
    std::string out = "'";
    for (char c : p.string())
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Everything the runs logged, for the check that no code was written there.
std::string all_logs(const fs::path& dir) {
    std::string out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        if (it->is_regular_file() && it->path().string().find("log") != std::string::npos)
            out += pt_test::read_file(it->path());
    }
    return out;
}

// For a run that must notice a peer gone silent: its connections end after
// 5 s without a packet instead of QUIC's 30 s (and a dial to nobody gives up
// after 2.5 s), which is what the cases below wait for.
const std::string kQuickIdle = "PT_IDLE_TIMEOUT_MS=5000";

// The sender: `plumtrove send` with its standard input on a named pipe
// that the test writes the answers into; `env` is a VAR=value for its
// environment, or empty.
class Sender {
  public:
    Sender(const fs::path& home, const fs::path& file, const std::string& env = {})
        : fifo_(home / "answers"),
          proc_((mkfifo(fifo_.c_str(), 0600), "/bin/sh"),
                {"-c", "exec " + (env.empty() ? "" : "env " + env + " ") + sh_quote(kExe) +
                           " --offline --data-dir " + sh_quote(home / "sender") + " send " +
                           sh_quote(file) + " < " + sh_quote(fifo_)}) {
        // Held open both ways so the sender never sees the end of input.
        fd_.reset(::open(fifo_.c_str(), O_RDWR | O_CLOEXEC));
    }
    // The code once it is shown, or empty.
    std::string code() {
        if (!proc_.wait_out("Waiting for the receiver", kLimit))
            return {};
        std::istringstream lines(proc_.out());
        for (std::string l; std::getline(lines, l);) {
            if (l.rfind("pt1:", 0) == 0)
                return l;
        }
        return {};
    }
    void answer(const std::string& a) {
        [[maybe_unused]] auto n = ::write(fd_.get(), a.data(), a.size());
    }
    Process& proc() { return proc_; }

  private:
    fs::path fifo_;
    Process proc_;
    pt_base::UniqueFd fd_;
};

// `env` as for the sender.
Process receiver(const fs::path& home, const std::string& code, const std::string& tag = "r",
                 const std::string& env = {}) {
    std::vector<std::string> args;
    if (!env.empty())
        args = {env, kExe};
    args.insert(args.end(), {"--offline", "--data-dir", (home / tag).string(), "get", "--out",
                             (home / (tag + "-out")).string(), code});
    return Process(env.empty() ? kExe : "/usr/bin/env", args);
}

void random_file(const fs::path& p, std::size_t size) {
    std::mt19937_64 rng(size);
    std::ofstream out(p, std::ios::binary);
    std::vector<std::uint64_t> chunk(1 << 17);  // 1 MiB
    while (size > 0) {
        for (auto& w : chunk)
            w = rng();
        const std::size_t n = std::min(size, chunk.size() * 8);
        out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(n));
        size -= n;
    }
}

TEST(OneShotE2E, FileArrivesWhole) {
    // 40 MiB and 5 bytes take three 16 MiB segments, each served on a stream
    // of its own that ends as done: only the last may count as delivery.
    for (const std::size_t size : {(std::size_t(40) << 20) + 5, std::size_t(0)}) {
        plumtrove::test::TempDir home;
        const fs::path file = home.path() / "payload.bin";
        random_file(file, size);
        Sender sender(home.path(), file);
        const std::string code = sender.code();
        ASSERT_FALSE(code.empty()) << sender.proc().out() << sender.proc().err();
        Process get = receiver(home.path(), code);
        ASSERT_TRUE(sender.proc().wait_out("Accept? [y/N] ", kLimit)) << sender.proc().err();
        sender.answer("y\n");
        EXPECT_EQ(get.wait_exit(kLimit), std::optional<int>(0)) << get.out() << get.err();
        EXPECT_EQ(sender.proc().wait_exit(kLimit), std::optional<int>(0))
            << sender.proc().out() << sender.proc().err();
        EXPECT_NE(sender.proc().out().find("Done: the receiver has the file."), std::string::npos);
        EXPECT_NE(get.out().find("Saved to "), std::string::npos) << get.out();
        // Redirected output: plain lines, never redrawn.
        EXPECT_EQ(get.out().find('\r'), std::string::npos);
        const fs::path out = home.path() / "r-out";
        EXPECT_EQ(pt_test::read_file(out / "payload.bin"), pt_test::read_file(file)) << size;
        for (const auto& e : fs::directory_iterator(out)) {
            EXPECT_EQ(e.path().extension(), ".bin") << e.path();
        }
        EXPECT_EQ(all_logs(home.path()).find("pt1:"), std::string::npos);
    }
}

// The rooms a one-shot's data folder keeps, by the count of "objects" keys
// in its state.json (each room has one; nothing else does).
std::size_t rooms_kept(const fs::path& data_dir) {
    const auto state = data_dir / "state.json";
    if (!fs::exists(state))
        return 0;
    const std::string text = pt_test::read_file(state);
    std::size_t n = 0;
    for (auto at = text.find("\"objects\""); at != std::string::npos;
         at = text.find("\"objects\"", at + 1))
        ++n;
    return n;
}

// The code works once: a decline ends both runs, each saying so in words
// that fit a one-shot, and neither keeps a room.
TEST(OneShotE2E, ADeclineEndsBothRuns) {
    plumtrove::test::TempDir home;
    home.write("f.txt", "hello");
    Sender sender(home.path(), home.path() / "f.txt");
    const std::string code = sender.code();
    ASSERT_FALSE(code.empty()) << sender.proc().err();
    Process get = receiver(home.path(), code);
    ASSERT_TRUE(sender.proc().wait_out("Accept? [y/N] ", kLimit));
    sender.answer("n\n");
    EXPECT_EQ(sender.proc().wait_exit(kLimit), std::optional<int>(1)) << sender.proc().err();
    EXPECT_NE(sender.proc().out().find("Declined: nothing was sent.\n"), std::string::npos)
        << sender.proc().out();
    EXPECT_EQ(sender.proc().err(), "") << sender.proc().err();
    EXPECT_EQ(get.wait_exit(kLimit), std::optional<int>(1));
    EXPECT_EQ(get.err(), "plumtrove: the sender declined (or did not answer in time)\n");
    EXPECT_EQ(rooms_kept(home.path() / "sender"), 0u);
    EXPECT_EQ(rooms_kept(home.path() / "r"), 0u);
    EXPECT_EQ(all_logs(home.path()).find("pt1:"), std::string::npos);
}

// A receiver killed mid-way keeps no room of the sender's in its folder:
// the next get from the same sender, with the same folder, connects at once
// (a room left behind had it dial the sender's old address first, and the
// join then gave up on that dial's failure).
TEST(OneShotE2E, AnInterruptedGetLeavesNothingInTheWayOfTheNext) {
    plumtrove::test::TempDir home;
    const fs::path big = home.path() / "big.bin";
    std::ofstream(big, std::ios::binary).close();
    fs::resize_file(big, std::uintmax_t(1) << 30);
    home.write("small.txt", "small");
    {
        Sender sender(home.path(), big);
        const std::string code = sender.code();
        ASSERT_FALSE(code.empty()) << sender.proc().err();
        Process get = receiver(home.path(), code);
        ASSERT_TRUE(sender.proc().wait_out("Accept? [y/N] ", kLimit));
        sender.answer("y\n");
        ASSERT_TRUE(get.wait_out("%", kLimit)) << get.err();
        get.signal(SIGKILL);
        get.wait_exit(kLimit);
        sender.proc().signal(SIGINT);
        EXPECT_EQ(sender.proc().wait_exit(kLimit), std::optional<int>(130));
    }
    EXPECT_EQ(rooms_kept(home.path() / "r"), 0u);
    EXPECT_EQ(rooms_kept(home.path() / "sender"), 0u);
    // Again, from the same sender (its folder, its key) to the same folder.
    Sender sender(home.path(), home.path() / "small.txt");
    const std::string code = sender.code();
    ASSERT_FALSE(code.empty()) << sender.proc().err();
    Process get = receiver(home.path(), code);
    ASSERT_TRUE(sender.proc().wait_out("Accept? [y/N] ", kLimit)) << get.err();
    sender.answer("y\n");
    EXPECT_EQ(get.wait_exit(kLimit), std::optional<int>(0)) << get.err();
    EXPECT_EQ(pt_test::read_file(home.path() / "r-out" / "small.txt"), "small");
    EXPECT_EQ(sender.proc().wait_exit(kLimit), std::optional<int>(0)) << sender.proc().err();
    EXPECT_EQ(rooms_kept(home.path() / "r"), 0u);
    EXPECT_EQ(rooms_kept(home.path() / "sender"), 0u);
}

TEST(OneShotE2E, CodeSplitOverLinesFromStandardInput) {
    plumtrove::test::TempDir home;
    home.write("f.txt", "split");
    Sender sender(home.path(), home.path() / "f.txt");
    const std::string code = sender.code();
    ASSERT_FALSE(code.empty()) << sender.proc().err();
    Process get("/bin/sh", {"-c", "printf '%s\\n%s\\n' " + code.substr(0, 12) + " " +
                                      code.substr(12) + " | exec " + sh_quote(kExe) +
                                      " --offline --data-dir " + sh_quote(home.path() / "r") +
                                      " get --out " + sh_quote(home.path() / "out") + " -"});
    ASSERT_TRUE(sender.proc().wait_out("Accept? [y/N] ", kLimit)) << get.err();
    sender.answer("yes\n");
    EXPECT_EQ(get.wait_exit(kLimit), std::optional<int>(0)) << get.err();
    EXPECT_EQ(pt_test::read_file(home.path() / "out" / "f.txt"), "split");
}

// A code with another secret, or past its expiry, is refused by the owner,
// who keeps waiting for the real one.
TEST(OneShotE2E, ForgedCodesAreRefused) {
    plumtrove::test::TempDir home;
    home.write("f.txt", "x");
    Sender sender(home.path(), home.path() / "f.txt");
    const std::string code = sender.code();
    ASSERT_FALSE(code.empty()) << sender.proc().err();
    auto ticket = pt_proto::ticket::Ticket::decode(code);
    ASSERT_TRUE(ticket);
    auto other = *ticket;
    other.secret[0] ^= 1;
    auto expired = *ticket;
    expired.expires = static_cast<std::uint64_t>(::time(nullptr)) - 700;
    const struct {
        const char* name;
        pt_proto::ticket::Ticket t;
        std::string says;
    } cases[] = {
        {"another secret", other, "plumtrove: "},
        {"expired", expired, "that invite has expired — ask for a new one"},
    };
    int n = 0;
    for (const auto& c : cases) {
        Process get = receiver(home.path(), *c.t.encode(), "r" + std::to_string(n++));
        EXPECT_EQ(get.wait_exit(kLimit), std::optional<int>(1)) << c.name << get.err();
        EXPECT_NE(get.err().find(c.says), std::string::npos) << c.name << get.err();
    }
    EXPECT_EQ(sender.proc().out().find("Accept?"), std::string::npos) << sender.proc().out();
    sender.proc().signal(SIGINT);
    EXPECT_EQ(sender.proc().wait_exit(kLimit), std::optional<int>(130));
}

// A receiver that goes away mid-way is never reported as served.
TEST(OneShotE2E, ReceiverKilledMidWay) {
    plumtrove::test::TempDir home;
    const fs::path file = home.path() / "big.bin";
    // Sparse: far more than one run moves before the kill, at no cost to
    // write; what it holds does not matter here.
    std::ofstream(file, std::ios::binary).close();
    fs::resize_file(file, std::uintmax_t(1) << 30);
    // The kill sends nothing: the sender learns of it when the connection
    // falls silent.
    Sender sender(home.path(), file, kQuickIdle);
    const std::string code = sender.code();
    ASSERT_FALSE(code.empty()) << sender.proc().err();
    Process get = receiver(home.path(), code);
    ASSERT_TRUE(sender.proc().wait_out("Accept? [y/N] ", kLimit));
    sender.answer("y\n");
    ASSERT_TRUE(get.wait_out("%", kLimit)) << get.err();
    get.signal(SIGKILL);
    EXPECT_TRUE(sender.proc().wait_out("Receiver disconnected before the transfer finished",
                                       std::chrono::milliseconds(120s)))
        << sender.proc().out();
    EXPECT_EQ(sender.proc().out().find("Done:"), std::string::npos);
    sender.proc().signal(SIGINT);
    EXPECT_EQ(sender.proc().wait_exit(kLimit), std::optional<int>(130));
    EXPECT_EQ(sender.proc().out().find("Done:"), std::string::npos);
}

TEST(OneShotE2E, InterruptAtThePrompt) {
    plumtrove::test::TempDir home;
    home.write("f.txt", "x");
    Sender sender(home.path(), home.path() / "f.txt");
    const std::string code = sender.code();
    ASSERT_FALSE(code.empty()) << sender.proc().err();
    Process get = receiver(home.path(), code);
    ASSERT_TRUE(sender.proc().wait_out("Accept? [y/N] ", kLimit));
    // The console read must not hold the program.
    sender.proc().signal(SIGINT);
    EXPECT_EQ(sender.proc().wait_exit(std::chrono::milliseconds(10s)), std::optional<int>(130))
        << sender.proc().err();
    EXPECT_NE(sender.proc().err().find("Cancelled."), std::string::npos);
}

// The text after `head` on its line in `text`, or empty.
std::string after(const std::string& text, const std::string& head) {
    const auto at = text.find(head);
    if (at == std::string::npos)
        return {};
    const auto start = at + head.size();
    return text.substr(start, text.find('\n', start) - start);
}

// Either side's Ctrl-C or SIGTERM is told to the other side, which says so
// and fails; the receiver keeps no part file, whoever gave up.
TEST(OneShotE2E, GivingUpIsToldToTheOtherSide) {
    // The other side hears of it at once; the limit is only far below the
    // 40 s and more a silent close used to take to notice.
    constexpr auto kTold = std::chrono::milliseconds(10s);
    const struct {
        const char* name;
        bool sender_quits;
        bool mid_transfer;
        int sig;
        int status;
    } cases[] = {
        {"the receiver, at the sender's question", false, false, SIGINT, 130},
        {"the sender, at its question", true, false, SIGTERM, 143},
        {"the sender, mid-transfer", true, true, SIGINT, 130},
        {"the receiver, mid-transfer", false, true, SIGTERM, 143},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        plumtrove::test::TempDir home;
        const fs::path file = home.path() / "f.bin";
        std::ofstream(file, std::ios::binary).close();
        // Sparse and large, so that the transfer is still under way.
        if (c.mid_transfer)
            fs::resize_file(file, std::uintmax_t(2) << 30);
        else
            std::ofstream(file, std::ios::binary) << "x";
        Sender sender(home.path(), file);
        const std::string code = sender.code();
        ASSERT_FALSE(code.empty()) << sender.proc().err();
        Process get = receiver(home.path(), code);
        ASSERT_TRUE(sender.proc().wait_out("Accept? [y/N] ", kLimit)) << get.out() << get.err();
        // The receiver sees the fingerprint that the sender is asked to check.
        const std::string fingerprint = after(sender.proc().out(), "Fingerprint: ");
        ASSERT_FALSE(fingerprint.empty()) << sender.proc().out();
        EXPECT_TRUE(get.wait_out("Your fingerprint, for the sender to check: " + fingerprint + "\n",
                                 kLimit))
            << get.out();
        if (c.mid_transfer) {
            sender.answer("y\n");
            ASSERT_TRUE(get.wait_out("%", kLimit)) << get.out() << get.err();
        }
        Process& quitter = c.sender_quits ? sender.proc() : get;
        Process& other = c.sender_quits ? get : sender.proc();
        const std::string told =
            c.sender_quits ? "The sender cancelled.\n" : "The receiver cancelled.\n";
        quitter.signal(c.sig);
        EXPECT_TRUE(other.wait_out(told, kTold)) << other.out() << other.err();
        EXPECT_EQ(other.wait_exit(kLimit), std::optional<int>(1)) << other.err();
        EXPECT_EQ(other.err().find("plumtrove: "), std::string::npos) << other.err();
        EXPECT_EQ(quitter.wait_exit(kLimit), std::optional<int>(c.status)) << quitter.err();
        EXPECT_TRUE(quitter.err().ends_with("Cancelled.\n")) << quitter.err();
        EXPECT_EQ(other.out().find("Done:"), std::string::npos);
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(home.path() / "r-out", ec))
            ADD_FAILURE() << "left in the save folder: " << e.path();
    }
}

TEST(OneShotE2E, SenderGoneBeforeTheJoin) {
    plumtrove::test::TempDir home;
    home.write("f.txt", "x");
    Sender sender(home.path(), home.path() / "f.txt");
    const std::string code = sender.code();
    ASSERT_FALSE(code.empty()) << sender.proc().err();
    sender.proc().signal(SIGKILL);
    sender.proc().wait_exit(kLimit);
    // Its dial to the dead sender gives up when the handshake times out.
    Process get = receiver(home.path(), code, "r", kQuickIdle);
    EXPECT_EQ(get.wait_exit(std::chrono::milliseconds(240s)), std::optional<int>(1));
    EXPECT_EQ(get.err().rfind("plumtrove: ", 0), 0u) << get.err();
    EXPECT_EQ(get.out().find("Saved to"), std::string::npos);
}

// These need no second node.
TEST(OneShotE2E, BadCodeStartsNothing) {
    plumtrove::test::TempDir home;
    const struct {
        std::string code;
        std::string err;
    } cases[] = {
        {"pt1:aaaaaaaaaaaaaaaaaaaa",
         "plumtrove: that invite doesn't look right: invalid input: ticket checksum mismatch (typo "
         "or truncated?)\n"},
        {"pt1:0000",
         "plumtrove: that invite doesn't look right: invalid input: ticket is not "
         "valid base32\n"},
    };
    for (const auto& c : cases) {
        Process get = receiver(home.path(), c.code);
        EXPECT_EQ(get.wait_exit(kLimit), std::optional<int>(1));
        EXPECT_EQ(get.err(), c.err);
        EXPECT_FALSE(fs::exists(home.path() / "r" / "node.lock"));
    }
}

// Whether `pid` catches or blocks `sig` (its main thread's masks), polled
// until it does or kLimit has passed.
bool wait_until_taken(pid_t pid, int sig) {
    const auto end = std::chrono::steady_clock::now() + kLimit;
    while (std::chrono::steady_clock::now() < end) {
        std::ifstream f("/proc/" + std::to_string(pid) + "/status");
        std::uint64_t masks = 0;
        for (std::string line; std::getline(f, line);) {
            if (line.starts_with("SigBlk:") || line.starts_with("SigCgt:"))
                masks |= std::stoull(line.substr(7), nullptr, 16);
        }
        if (masks & (std::uint64_t{1} << (sig - 1)))
            return true;
        ::usleep(10'000);
    }
    return false;
}

TEST(OneShotE2E, SignalsEndAWaitingRun) {
    // The run waits on its own node; each signal ends it with its status.
    const struct {
        int sig;
        int status;
    } cases[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 143}};
    for (const auto& c : cases) {
        plumtrove::test::TempDir home;
        home.write("f.txt", "x");
        Process p(kExe, {"--offline", "--data-dir", (home.path() / "d").string(), "send",
                         (home.path() / "f.txt").string()});
        // The run waits for a receiver once it says so, and the signal is
        // the program's to answer once it catches or blocks it: sent any
        // earlier, it would end the process before the program could.
        ASSERT_TRUE(p.wait_out("Waiting for the receiver", kLimit)) << p.err();
        ASSERT_TRUE(wait_until_taken(p.pid(), c.sig)) << "signal " << c.sig << " never caught";
        p.signal(c.sig);
        EXPECT_EQ(p.wait_exit(kLimit), std::optional<int>(c.status)) << p.err();
        EXPECT_EQ(p.err().substr(p.err().size() >= 11 ? p.err().size() - 11 : 0), "Cancelled.\n")
            << p.err();
    }
}

}  // namespace
