// The one-shot front end: its console side on pipes and pseudo-terminals,
// the checks before a run, and whole runs in a child process with the
// node's start replaced.

#include "oneshot_cli.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "node_testing.hpp"
#include "pty_run.hpp"
#include "sign.hpp"
#include "task.hpp"
#include "temp_dir.hpp"
#include "text/safe.hpp"
#include "ticket.hpp"
#include "time.hpp"

namespace {

namespace asio = boost::asio;
namespace api = pt_node::api;
using namespace std::chrono_literals;
using namespace plumtrove;
using oneshot_cli::TermIo;
using pt_node::testing::run_co;

// Everything readable on `fd` until it stays quiet for a moment.
std::string drain(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // Silence of 100 ms counts as the end, so an empty result means that nothing arrived
        // within that time. A failing poll ends the collection the same way.
        if (::poll(&p, 1, 100) <= 0)
            return out;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // Zero is the end of input, reached once the write ends are closed. A negative count is an
        // error. Both return what was gathered so far.
        if (n <= 0)
            return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// Owns both ends of a pipe. The write end can be closed early to give the reader an end of input
// while the read end stays open. If pipe2 fails, both stay at -1 and nothing is closed.
struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) == 0) {
            r = p[0];
            w = p[1];
        }
    }
    ~Pipe() {
        close_w();
        if (r >= 0)
            ::close(r);
    }
    void close_w() {
        if (w >= 0)
            ::close(w);
        // The destructor calls this again, so the reset to -1 keeps a descriptor closed by hand
        // from being closed twice.
        w = -1;
    }
};

// A pseudo-terminal in raw mode (no line-break translation) of a given width.
struct Pty {
    // The test plays the terminal on the master side, and the code under test gets the slave as
    // its console.
    int master = -1, slave = -1;
    // Raw mode also turns off echo, so what is drained from the master is what the code wrote,
    // without typed input mixed in. The exact string comparisons depend on that.
    explicit Pty(std::uint16_t cols) {
        winsize ws{};
        ws.ws_col = cols;
        ws.ws_row = 24;
        ::openpty(&master, &slave, nullptr, nullptr, &ws);
        termios t{};
        ::tcgetattr(slave, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(slave, TCSANOW, &t);
    }
    ~Pty() {
        ::close(master);
        ::close(slave);
    }
    // Bytes written to the master reach the slave as if typed on its keyboard.
    void type(std::string_view s) const {
        [[maybe_unused]] auto n = ::write(master, s.data(), s.size());
    }
};

// Takes the place of the clipboard: keeps the texts it was asked to copy and reports `ok` as the
// outcome.
struct Copies {
    std::vector<std::string> texts;
    bool ok = true;
    // The returned function points back at this object, so the object has to outlive the TermIo
    // that holds the function. The tests declare it first for that reason.
    std::function<bool(std::string_view)> fn() {
        return [this](std::string_view t) {
            texts.emplace_back(t);
            return ok;
        };
    }
};

TEST(OneShotProgress, LineLayout) {
    struct Case {
        std::uint64_t done, total, rate;
        std::uint16_t width;
        bool ascii;
        std::string expect;
    };
    // In the 80-column case the bar takes 20 columns: two brackets and 18 cells, of which half, 9,
    // are filled at 50%. The remaining 1024 bytes at 512 B/s give the 2 seconds shown. With a rate
    // of 0, or with nothing left to send, the time is a dash.
    const Case cases[] = {
        // No bar at 49 columns and below.
        {50, 100, 0, 40, true, " 50%  -  ETA -  50 B of 100 B"},
        // Nothing to send: done, nothing left.
        {0, 0, 0, 40, true, "100%  -  ETA -  0 B of 0 B"},
        {100, 100, 5, 40, true, "100%  5 B/s  ETA -  100 B of 100 B"},
        // A bar of a quarter of the width: 20 columns at 80.
        {1024, 2048, 512, 80, true,
         "[#########---------]  50%  512 B/s  ETA 0:02  1.0 KiB of 2.0 KiB"},
        // Cut to the width less one, with the ASCII marker.
        {50, 100, 0, 20, true, " 50%  -  ETA -  50~"},
        {50, 100, 0, 20, false, " 50%  -  ETA -  50…"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(oneshot_cli::format_progress(c.done, c.total, c.rate, c.width, c.ascii), c.expect)
            << c.width;
    }
    // The bar stops growing at 30 columns.
    const std::string wide = oneshot_cli::format_progress(1, 2, 0, 200, true);
    // Positions count from 0, so a closing bracket at 29 ends a bar of 30 columns. A quarter of
    // 200 would have been 50.
    EXPECT_EQ(wide.find(']'), 29u) << wide;
    // One column stays free at the right edge, here 39 of 40, also with the non-ASCII characters.
    EXPECT_LE(safe::width(oneshot_cli::format_progress(1, 3, 7, 40, false)), 39u);
}

TEST(OneShotTermIo, RedirectedOutputGetsOnePlainLinePerTenth) {
    Pipe out;
    Copies copies;
    // A pipe is not a terminal, so this io must not redraw in place.
    auto io = TermIo::create({.in_fd = -1, .out_fd = out.w, .copy = copies.fn()});
    EXPECT_FALSE(io->live_line());
    // Five calls give four lines: 5 lies in the same tenth as 0 and prints nothing. The jump from
    // 10 to 55 gives one line, with none made up for the tenths in between.
    for (std::uint64_t pct : {0, 5, 10, 55, 100})
        io->progress(pct, 100, 0);
    io->info("pt1:abcdefghij");  // never copied when redirected
    io->finish();
    const std::string text = drain(out.r);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    std::istringstream lines(text);
    std::vector<std::string> got;
    for (std::string l; std::getline(lines, l);)
        got.push_back(l);
    // Four progress lines and the info line.
    ASSERT_EQ(got.size(), 5u) << text;
    const char* pct[] = {"  0%", " 10%", " 55%", "100%"};
    for (int i = 0; i < 4; ++i) {
        // An ASCII bar of 18 inner cells in brackets.
        ASSERT_GE(got[i].size(), 25u) << got[i];
        EXPECT_EQ(got[i][0], '[') << got[i];
        EXPECT_EQ(got[i].substr(19, 2), "] ") << got[i];
        EXPECT_EQ(got[i].substr(1, 18).find_first_not_of("#-"), std::string::npos) << got[i];
        // The percentage is padded to four characters. It starts at 21, after the opening bracket
        // at 0, the cells at 1 to 18, the closing bracket at 19 and a space at 20.
        EXPECT_EQ(got[i].substr(21, 4), pct[i]) << got[i];
    }
    EXPECT_EQ(got[4], "pt1:abcdefghij");
    EXPECT_TRUE(copies.texts.empty());
}

TEST(OneShotTermIo, ConsoleLineIsRedrawnInPlace) {
    Pty pty(80);
    Copies copies;
    auto io = TermIo::create({.in_fd = pty.slave, .out_fd = pty.slave, .copy = copies.fn()});
    ASSERT_TRUE(io->live_line());
    EXPECT_EQ(io->width(), 80);

    // The expected texts come from the formatter itself, so this test checks just how lines
    // replace each other, not their layout.
    const std::string first = oneshot_cli::format_progress(1500, 3000, 1500, 80, false);
    const std::string second = oneshot_cli::format_progress(3000, 3000, 0, 80, false);
    io->progress(1500, 3000, 1500);
    io->progress(3000, 3000, 0);
    // The second line is shorter than the first. Without this many spaces after it, the tail of
    // the first would stay on the screen. The assertion below makes sure that the case is really
    // exercised.
    const std::size_t pad = safe::width(first) - safe::width(second);
    ASSERT_GT(pad, 0u);
    EXPECT_EQ(drain(pty.master), "\r" + first + "\r" + second + std::string(pad, ' '));

    // A line first blanks the progress line, as wide as it ever was.
    io->info("hello");
    // The blanking is as wide as the first line, although the shorter second one was the last
    // drawn.
    EXPECT_EQ(drain(pty.master), "\r" + std::string(safe::width(first), ' ') + "\rhello\n");
    // Drawn without padding this time: the info line has reset the remembered width, as nothing of
    // the old progress line is left to cover.
    io->progress(3000, 3000, 0);
    io->finish();
    EXPECT_EQ(drain(pty.master), "\r" + second + "\n");
    io->finish();  // nothing shown: nothing written
    EXPECT_EQ(drain(pty.master), "");

    // The width is measured at every call.
    for (std::uint16_t cols : {40, 200}) {
        winsize ws{};
        ws.ws_col = cols;
        ws.ws_row = 24;
        ::ioctl(pty.slave, TIOCSWINSZ, &ws);
        io->progress(10, 3000, 0);
        const std::string text = drain(pty.master);
        // Ends the line so that the next width starts with nothing to pad over. The drain after it
        // keeps the line break out of the next round's text.
        io->finish();
        drain(pty.master);
        // A bar shows up either as an ASCII bracket or as the first two UTF-8 bytes of a block
        // character. It is expected at 200 columns and not at 40.
        EXPECT_EQ(text.find("[") != std::string::npos || text.find("\xe2\x96") != std::string::npos,
                  cols == 200)
            << text;
        // The first byte is the carriage return, which takes no column, so it is left out of the
        // measured width.
        EXPECT_LE(safe::width(text.substr(1)), cols - 1u) << text;
    }
}

TEST(OneShotTermIo, OnlyALoneCodeIsCopiedOnAConsole) {
    struct Case {
        std::string text;
        bool copied;
    };
    const Case cases[] = {
        {"pt1:abcdefgh", true},
        {"  PT1:abcdefgh\t", true},
        {"pt1:abc", false},  // 7 bytes
        {"pt1:abc defgh", false},
        {"pt1:abc\xe2\x80\x83"
         "defgh",
         false},  // an em space inside
        {"Give this code to the receiver (valid for 15 minutes, works once):", false},
    };
    for (const auto& c : cases) {
        // The code is handed to the copy function in both rounds. What differs is whether the
        // function reports success.
        for (bool works : {true, false}) {
            Pty pty(80);
            Copies copies;
            copies.ok = works;
            auto io =
                TermIo::create({.in_fd = pty.slave, .out_fd = pty.slave, .copy = copies.fn()});
            io->info(c.text);
            const std::string out = drain(pty.master);
            EXPECT_EQ(copies.texts.size(), c.copied ? 1u : 0u) << c.text;
            if (c.copied) {
                // The copied text loses the blanks around it but keeps its letter case: the second
                // case gives PT1 in capitals.
                EXPECT_EQ(copies.texts[0], "pt1:abcdefgh" == c.text ? c.text : "PT1:abcdefgh");
            }
            // The notice depends on the result of the copy, so a failed copy must not claim
            // success.
            EXPECT_EQ(out.find("(Copied code to clipboard)") != std::string::npos,
                      c.copied && works)
                << c.text;
        }
    }
}

TEST(OneShotTermIo, ConfirmationAnswers) {
    struct Case {
        std::string input;  // then the end of input
        bool accept;
        bool no_answer;
    };
    // A last line without a line break still counts, as "yes" shows. An empty line is an answer
    // and declines quietly, while an end of input with nothing before it declines with the extra
    // message.
    const Case cases[] = {
        {"y\n", true, false}, {"YES\n", true, false}, {"  Yes \n", true, false},
        {"yes", true, false}, {"ye\n", false, false}, {"n\n", false, false},
        {"\n", false, false}, {"", false, true},      {"yess\n", false, false},
    };
    for (const auto& c : cases) {
        Pipe in, out;
        auto io = TermIo::create({.in_fd = in.r, .out_fd = out.w});
        [[maybe_unused]] auto n = ::write(in.w, c.input.data(), c.input.size());
        in.close_w();
        // Starts as the opposite of the expected answer, so the check fails if the coroutine never
        // stores a result.
        bool accepted = !c.accept;
        run_co([&]() -> asio::awaitable<void> {
            // The name carries an escape sequence. Its escape byte must be dropped before
            // printing, which leaves the harmless text "[31m" in the expected output.
            accepted = co_await io->confirm_join("bob\x1b[31m", "ab12 cd34");
        });
        EXPECT_EQ(accepted, c.accept) << c.input;
        const std::string text = drain(out.r);
        EXPECT_EQ(text.find("No answer: declined.") != std::string::npos, c.no_answer) << c.input;
        EXPECT_EQ(text.find('\x1b'), std::string::npos);
        EXPECT_NE(
            text.find("Someone wants to receive the file:\n"
                      "  Name:        bob[31m\n"
                      "  Fingerprint: ab12 cd34\n"
                      "Check that fingerprint with them (call or message) before you accept.\n"
                      "Accept? [y/N] "),
            std::string::npos)
            << text;
    }
    // Two answers waiting in one pipe are two answers.
    Pipe in, out;
    auto io = TermIo::create({.in_fd = in.r, .out_fd = out.w});
    // Both answers are there before the first question. If the first read threw away what follows
    // its line, the second question would find no answer.
    [[maybe_unused]] auto n = ::write(in.w, "n\ny\n", 4);
    std::vector<bool> got;
    run_co([&]() -> asio::awaitable<void> {
        got.push_back(co_await io->confirm_join("a", "b"));
        got.push_back(co_await io->confirm_join("a", "b"));
    });
    EXPECT_EQ(got, (std::vector<bool>{false, true}));
}

TEST(OneShotTermIo, CancelledReadEndsAtOnce) {
    // Nobody answers; aborting the waiting task ends the wait and the read.
    Pipe in, out;
    auto io = TermIo::create({.in_fd = in.r, .out_fd = out.w});
    bool ended = false;
    run_co([&]() -> asio::awaitable<void> {
        auto task = pt_rt::spawn(co_await asio::this_coro::executor, io->confirm_join("a", "b"));
        // Gives the task time to ask its question and start waiting, so that the abort hits a read
        // in progress.
        co_await pt_rt::sleep(50ms);
        task.abort();
        auto r = co_await pt_rt::timeout(10s, task.on_join());
        // The outer value says that the task ended within the 10 seconds, and the missing inner
        // one that it ended without an answer.
        ended = r.has_value() && !r->has_value();
    });
    EXPECT_TRUE(ended);
    // The input is free again for the next read.
    [[maybe_unused]] auto n = ::write(in.w, "y\n", 2);
    bool accepted = false;
    // Uses the same TermIo and pipe as the aborted question. A read left behind by that one could
    // swallow the "y" and leave this call waiting.
    run_co([&]() -> asio::awaitable<void> { accepted = co_await io->confirm_join("a", "b"); });
    EXPECT_TRUE(accepted);
}

TEST(OneShotTermIo, ReadTicket) {
    struct Case {
        std::string input;
        std::optional<std::string> code;
    };
    // Piped lines are joined and blanks inside the code removed. The prefix is put in lower case,
    // but the rest keeps its case. The last input is 4 + 4093 = 4097 bytes, one over the limit.
    const Case piped[] = {
        {"pt1:abcd\nefgh\n", "pt1:abcdefgh"},
        {"  PT1:ABCD EFGH\r\n", "pt1:ABCDEFGH"},
        {"pt1:abc\n", std::nullopt},
        {"hello there\n", std::nullopt},
        {"", std::nullopt},
        {"pt1:" + std::string(4093, 'a'), std::nullopt},  // over 4096 bytes
    };
    for (const auto& c : piped) {
        Pipe in, out;
        auto io = TermIo::create({.in_fd = in.r, .out_fd = out.w});
        [[maybe_unused]] auto n = ::write(in.w, c.input.data(), c.input.size());
        in.close_w();
        pt_base::Result<std::string> got;
        run_co([&]() -> asio::awaitable<void> { got = co_await io->read_ticket(); });
        if (c.code) {
            EXPECT_EQ(got.value_or("(error)"), *c.code) << c.input;
        } else {
            ASSERT_FALSE(got) << c.input;
            EXPECT_EQ(got.error().message(), "stdin did not contain a valid pt1: code");
        }
        EXPECT_EQ(drain(out.r), "");  // no prompt when redirected
    }
    // On a console only the first line counts, after a prompt.
    Pty pty(80);
    auto io = TermIo::create({.in_fd = pty.slave, .out_fd = pty.slave});
    // Typed before the read starts: the bytes wait in the terminal's input queue. The second line
    // must not end up in the code.
    pty.type("pt1:abcdefgh\nmore\n");
    pt_base::Result<std::string> got;
    run_co([&]() -> asio::awaitable<void> { got = co_await io->read_ticket(); });
    EXPECT_EQ(got.value_or("(error)"), "pt1:abcdefgh");
    EXPECT_EQ(drain(pty.master), "Paste the pt1: code and press Enter: ");
}

TEST(OneShotFrontEnd, Validate) {
    test::TempDir dir;
    dir.write("file", "x");
    // A named pipe exists but is no regular file, so it tells the check of the file type apart
    // from the one for a missing file.
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    using Send = cli::Sub::Send;
    using Get = cli::Sub::Get;
    // No value means that the run may go ahead. A target folder for get need not exist yet, but an
    // existing file in its place is refused. The missing file's name ends in an escape byte, which
    // the message must leave out.
    const struct {
        cli::Sub sub;
        std::optional<std::string> err;
    } cases[] = {
        {{Send{dir.path() / "file"}}, std::nullopt},
        {{Send{dir.path()}},
         "That is a folder. `plumtrove send` sends one file; open Plumtrove and use /share for "
         "folders."},
        {{Send{dir.path() / "fifo"}},
         "That is not a regular file (named pipes, sockets and devices cannot be sent)."},
        {{Send{dir.path() / "gone\x1b"}},
         "I can't find that file: " + (dir.path() / "gone").string()},
        {{Get{"pt1:x", dir.path() / "file"}},
         (dir.path() / "file").string() + " is a file, not a folder."},
        {{Get{"pt1:x", dir.path() / "new"}}, std::nullopt},
        {{Get{"pt1:x", dir.path()}}, std::nullopt},
        {{Get{"pt1:x", std::nullopt}}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(oneshot_cli::validate(c.sub), c.err);
}

TEST(OneShotFrontEnd, PlainError) {
    pt_base::Error timed("timed out waiting for the other side");
    timed.context("get failed");
    // The timeout is recognised although a context was added around it, and the friendly text
    // replaces the whole chain.
    EXPECT_EQ(oneshot_cli::plain_error(timed),
              "Nobody answered in time. Check the code, make sure the other side is still "
              "waiting, and try again.");
    pt_base::Error chained("disk full");
    chained.context("cannot save\x07");
    // The outer context comes first, then the cause, and the bell character is gone.
    EXPECT_EQ(oneshot_cli::plain_error(chained), "cannot save: disk full");
    // A long message is cut: 20000 characters come out as 400.
    EXPECT_EQ(oneshot_cli::plain_error(pt_base::Error(std::string(20000, 'x'))).size(), 400u);
}

TEST(OneShotFrontEnd, AbsoluteAndCleanupDir) {
    // An empty path stays empty and does not turn into the current folder.
    EXPECT_EQ(oneshot_cli::absolute(""), "");
    EXPECT_EQ(oneshot_cli::absolute("a/b"), std::filesystem::current_path() / "a/b");
    EXPECT_EQ(oneshot_cli::absolute("/x"), "/x");

    test::TempDir dir;
    dir.write("keep", "precious");
    const auto gone = dir.path() / "oneshot-1";
    std::filesystem::create_directories(gone / "logs");
    // This link inside the folder points back at its parent. A removal that followed it would
    // delete "keep" as well.
    std::filesystem::create_directory_symlink(dir.path(), gone / "link");
    {
        CleanupDir first(gone);
        // Both objects are destroyed at the end of this block, but the one moved from has given up
        // its folder.
        CleanupDir moved(std::move(first));  // acts once
    }
    EXPECT_FALSE(std::filesystem::exists(gone));
    EXPECT_EQ(dir.read("keep"), "precious");  // the link was not followed
}

// ---- whole runs in a child process ----

// Records the data folder and the process, then fails, or hands out a
// silent node and sends `then` to the process a moment later.
asio::awaitable<pt_base::Result<pt_node::NodeChannels>> scripted_start(std::filesystem::path record,
                                                                       pt_node::NodeConfig c,
                                                                       int then) {
    // The temporary stream is flushed and closed at the end of this statement, so the record is
    // complete before the failure or the signal.
    std::ofstream(record) << c.data_dir.string() << "\n" << ::getpid() << "\n";
    if (then == 0)
        co_return pt_base::fail("scripted start failure");
    auto [ct, cr] = api::command_channel();
    auto [et, er] = api::event_channel();
    // Deliberately not freed: the far halves of both channels must live until the process ends, or
    // the front end would see closed channels and not a silent node.
    new auto(std::make_pair(std::move(et), std::move(cr)));  // never answers, never ends
    co_await pt_rt::sleep(300ms);  // the entry's listeners are set up by then
    ::kill(::getpid(), then);
    co_return pt_node::NodeChannels{std::move(ct), std::move(er)};
}

// What the child process reports through the record file. Variables it changes are its own copies,
// so a file is needed to bring values back.
struct Recorded {
    std::filesystem::path dir;
    long pid = 0;
};
// Reads the folder from the first line and the process id from the second. A missing file gives an
// empty folder and a process id of 0.
Recorded read_record(const std::filesystem::path& p) {
    std::ifstream in(p);
    Recorded r;
    std::string dir;
    std::getline(in, dir);
    r.dir = dir;
    in >> r.pid;
    return r;
}

TEST(OneShotRun, BusyOneShotFolderGetsOneOfItsOwnRemovedAfter) {
    struct Case {
        const char* name;
        int then;  // 0: the start fails
        int status;
        std::string says;
    };
    // The statuses for signals follow 128 plus the signal number: 130 for SIGINT (2) and 143 for
    // SIGTERM (15). SIGHUP is reported as 143 too, not as its own 129.
    const Case cases[] = {
        {"start fails", 0, 1, "plumtrove: scripted start failure"},
        {"Ctrl-C", SIGINT, 130, "Cancelled."},
        {"terminal closed", SIGHUP, 143, "Cancelled."},
        {"shutdown", SIGTERM, 143, "Cancelled."},
    };
    for (const auto& c : cases) {
        test::TempDir home;
        const auto data = home.path() / "data";
        std::filesystem::create_directories(data / "oneshot");
        home.write("file", "x");
        // Another run holds "oneshot".
        const int held = ::open((data / "oneshot" / "node.lock").c_str(), O_RDWR | O_CREAT, 0600);
        // The lock belongs to this open file and lasts until it is closed after the run, so the
        // child finds the folder busy throughout.
        ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
        const auto record = home.path() / "record";

        auto r = plumtrove::testing::run_in_pty([&] {
            cli::Cli cli{.sub = cli::Sub{cli::Sub::Send{home.path() / "file"}}, .offline = true};
            OneShotSeams seams;
            seams.flow.start = [&](pt_node::NodeConfig cfg, auto, bool) {
                return scripted_start(record, std::move(cfg), c.then);
            };
            return run_oneshot(cli, Paths{.data = data, .config = data / "config"}, seams);
        });
        ::close(held);
        ASSERT_TRUE(WIFEXITED(r.status)) << c.name << r.output;
        EXPECT_EQ(WEXITSTATUS(r.status), c.status) << c.name << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << c.name << r.output;
        // Safe to read here, since the child has exited and its record was written before the
        // start ended.
        const Recorded rec = read_record(record);
        // The folder's name carries the child's process id, which the parent learns from the
        // record.
        EXPECT_EQ(rec.dir, data / ("oneshot-" + std::to_string(rec.pid))) << c.name;
        EXPECT_FALSE(std::filesystem::exists(rec.dir)) << c.name;
        // Cleaning up must take the run's own folder and leave the one held by the other run.
        EXPECT_TRUE(std::filesystem::exists(data / "oneshot")) << c.name;
    }
}

TEST(OneShotRun, FolderAndSaveFolderChoices) {
    // Without --data-dir: "oneshot" inside the data folder, kept, and
    // "incoming" next to the data folder for get; with it: the folder itself
    // and the node's own download folder. The code comes piped, in two lines.
    pt_proto::ticket::Ticket t{.expires = 2'000'000'000};
    pt_proto::sign::Seed seed{};
    t.peer = pt_proto::sign::SecretKey::from_seed(seed).public_key();
    const std::string code = *t.encode();
    for (const bool with_dir : {false, true}) {
        test::TempDir home;
        const auto data = home.path() / "data";
        const auto record = home.path() / "record";
        const auto dirs = home.path() / "override";
        auto r = plumtrove::testing::run_in_pty([&] {
            cli::Cli cli{.sub = cli::Sub{cli::Sub::Get{"-", std::nullopt}}};
            if (with_dir)
                cli.data_dir = data;
            Pipe in;
            const std::string split = code.substr(0, 10) + "\n" + code.substr(10) + "\n";
            [[maybe_unused]] auto n = ::write(in.w, split.data(), split.size());
            in.close_w();
            OneShotSeams seams;
            seams.in_fd = in.r;
            // The failure message is still found in the captured output below, so it does not go
            // through this descriptor.
            seams.out_fd = ::open("/dev/null", O_WRONLY);  // redirected: reads every line
            seams.flow.start = [&](pt_node::NodeConfig cfg, std::optional<std::filesystem::path> o,
                                   bool) {
                // A word in place of a missing folder keeps "no override" apart from an empty
                // path.
                std::ofstream(dirs) << (o ? o->string() : "(none)");
                return scripted_start(record, std::move(cfg), 0);
            };
            return run_oneshot(cli, Paths{.data = data, .config = data / "config"}, seams);
        });
        EXPECT_EQ(WEXITSTATUS(r.status), 1) << r.output;
        EXPECT_NE(r.output.find("plumtrove: scripted start failure"), std::string::npos)
            << r.output;
        EXPECT_EQ(read_record(record).dir, with_dir ? data : data / "oneshot");
        std::ifstream in(dirs);
        std::string override_dir;
        std::getline(in, override_dir);
        EXPECT_EQ(override_dir, with_dir ? "(none)" : (home.path() / "incoming").string());
        // With a folder given, no "oneshot" folder may appear inside it.
        EXPECT_EQ(std::filesystem::exists(data / "oneshot"), !with_dir);
    }
}

// Ctrl-C while the paste prompt waits ends the run at once, not after the
// time a cancelled transfer gets to wind down.
TEST(OneShotRun, CtrlCAtThePastePromptEndsAtOnce) {
    test::TempDir home;
    const auto data = home.path() / "data";
    bool started = false;
    const auto t0 = std::chrono::steady_clock::now();
    auto r = plumtrove::testing::run_in_pty([&] {
        cli::Cli cli{.sub = cli::Sub{cli::Sub::Get{"-", std::nullopt}}, .offline = true};
        OneShotSeams seams;
        seams.flow.start = [&](pt_node::NodeConfig cfg, auto, bool) {
            started = true;
            return scripted_start(home.path() / "record", std::move(cfg), 0);
        };
        // Sends the signal from a second thread, because run_oneshot blocks this one until the run
        // is over. It captures nothing, so it can be detached.
        std::thread([] {
            std::this_thread::sleep_for(300ms);  // the prompt and the listeners are up
            ::kill(::getpid(), SIGINT);
        }).detach();
        const int status = run_oneshot(cli, Paths{.data = data, .config = data / "config"}, seams);
        // The flag is set in the child and would not reach the parent. Status 99 reports that the
        // node was started although no code was ever entered.
        return started ? 99 : status;
    });
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
    EXPECT_EQ(WEXITSTATUS(r.status), 130) << r.output;
    // The signal comes from kill and not from a typed key, so no echoed ^C stands between the
    // prompt and the message.
    EXPECT_NE(r.output.find("Paste the pt1: code and press Enter: \r\nCancelled."),
              std::string::npos)
        << r.output;
    // A cancelled run gets 12 s to end before it is cut short.
    EXPECT_LT(took, 10s);
}

TEST(OneShotRun, HeldDataDirIsWaitedForThenTheStartFails) {
    test::TempDir home;
    home.write("file", "x");
    const auto data = home.path() / "data";
    std::filesystem::create_directories(data);
    const int held = ::open((data / "node.lock").c_str(), O_RDWR | O_CREAT, 0600);
    // Held until the child has ended, so waiting cannot succeed and the run has to give up.
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = plumtrove::testing::run_in_pty([&] {
        cli::Cli cli{.data_dir = data,
                     .sub = cli::Sub{cli::Sub::Send{home.path() / "file"}},
                     .offline = true};
        // No seams are passed here: the default start runs and meets the lock.
        return run_oneshot(cli, Paths{.data = data, .config = data / "config"});
    });
    const auto took = std::chrono::steady_clock::now() - t0;
    ::close(held);
    EXPECT_EQ(WEXITSTATUS(r.status), 1) << r.output;
    // The time covers the whole child process, so just a lower bound is checked. A run that gave
    // up at the first failed attempt would normally finish sooner.
    EXPECT_GE(took, 400ms);
    EXPECT_NE(r.output.find("plumtrove: "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("already using"), std::string::npos) << r.output;
}

}  // namespace
