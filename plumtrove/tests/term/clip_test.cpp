/*
 * Checks the clipboard code: how the environment decides the wrapping and the order of the
 * terminal and the system clipboard, which bytes a copy sends, how text is cleaned, and how
 * outside helper programs are run. A pipe takes the terminal's place, so the tests can compare
 * what was written byte for byte. The helpers are shell scripts in a temporary folder that share
 * one clip file and one call log. The last test runs a probe inside a private tmux server and
 * waits for the text in its paste buffer.
 */
#include "term/clip.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace plumtrove::clip {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kEsc = "\x1b";
const std::string kSt = "\x1b\\";

TEST(Clip, WrappingAndOrderFromTheEnvironment) {
    struct Case {
        const char* name;
        Env env;
        Wrap wrap;
        bool terminal_first;
    };
    // Fields not named stay unset. The rows cover two separate choices. The wrapping comes from
    // TMUX or TERM, where TERM is matched without regard to case and may carry a suffix. The
    // terminal goes first only when an ssh variable is present and there is neither an X nor a
    // Wayland display.
    const Case cases[] = {
        {"nothing set", {}, Wrap::None, false},
        {"tmux", {.tmux = "/tmp/tmux-0/default,1,0"}, Wrap::Tmux, false},
        {"empty TMUX, screen TERM with suffix",
         {.tmux = "", .term = "screen.xterm-256color"},
         Wrap::Screen,
         false},
        {"TERM tmux in capitals", {.term = "TMUX-256color"}, Wrap::Tmux, false},
        {"other TERM", {.term = "xterm-256color"}, Wrap::None, false},
        {"ssh without display", {.ssh_connection = "10.0.0.1 5000 10.0.0.2 22"}, Wrap::None, true},
        {"ssh tty without display", {.ssh_tty = "/dev/pts/3"}, Wrap::None, true},
        {"ssh with X display",
         {.ssh_connection = "a", .display = "localhost:10.0"},
         Wrap::None,
         false},
        {"ssh with wayland", {.ssh_tty = "", .wayland_display = "wayland-0"}, Wrap::None, false},
        {"ssh in tmux", {.tmux = "x", .ssh_connection = ""}, Wrap::Tmux, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wrap_for(c.env), c.wrap) << c.name;
        EXPECT_EQ(terminal_first(c.env), c.terminal_first) << c.name;
        ClipManager m = ClipManager::for_env(c.env, -1);
        // The terminal clipboard is expected in one place and the system clipboard in the other.
        // Nothing is written, so the descriptor -1 is enough.
        auto* osc = dynamic_cast<Osc52*>(c.terminal_first ? &m.primary() : &m.fallback());
        ASSERT_NE(osc, nullptr) << c.name;
        EXPECT_EQ(osc->wrap(), c.wrap) << c.name;
        EXPECT_NE(dynamic_cast<SystemClip*>(c.terminal_first ? &m.fallback() : &m.primary()),
                  nullptr)
            << c.name;
    }
}

TEST(Clip, Osc52Bytes) {
    // Base64 turns three bytes into four characters, so abc becomes YWJj, while ab is padded to
    // YWI=.
    EXPECT_EQ(osc52_bytes("abc", Wrap::None), kEsc + "]52;c;YWJj\x07");
    EXPECT_EQ(osc52_bytes("", Wrap::None), kEsc + "]52;c;\x07");
    EXPECT_EQ(osc52_bytes("ab", Wrap::None), kEsc + "]52;c;YWI=\x07");
    // The tmux wrapper needs the inner ESC doubled; the screen wrapper takes the sequence
    // unchanged.
    EXPECT_EQ(osc52_bytes("abc", Wrap::Tmux),
              kEsc + "Ptmux;" + kEsc + kEsc + "]52;c;YWJj\x07" + kSt);
    EXPECT_EQ(osc52_bytes("abc", Wrap::Screen), kEsc + "P" + kEsc + "]52;c;YWJj\x07" + kSt);

    // screen: 186 bytes of text make a plain sequence of exactly 256 bytes,
    // one piece; 189 make 260, a piece of 256 and one of 4.
    const std::string plain256 = *osc52_bytes(std::string(186, 'x'), Wrap::None);
    // 186 bytes encode to 186 / 3 * 4 = 248 characters; 7 bytes of opening and the closing BEL
    // make 256.
    ASSERT_EQ(plain256.size(), 256u);
    EXPECT_EQ(osc52_bytes(std::string(186, 'x'), Wrap::Screen), kEsc + "P" + plain256 + kSt);
    const std::string plain260 = *osc52_bytes(std::string(189, 'x'), Wrap::None);
    ASSERT_EQ(plain260.size(), 260u);
    EXPECT_EQ(osc52_bytes(std::string(189, 'x'), Wrap::Screen),
              kEsc + "P" + plain260.substr(0, 256) + kSt + kEsc + "P" + plain260.substr(256) + kSt);

    // The size limit: 75000 bytes encode to exactly 100000 characters.
    auto at_limit = osc52_bytes(std::string(75000, 'y'), Wrap::Tmux);
    ASSERT_TRUE(at_limit);
    // Added to the text are 8 bytes of plain framing, 1 for the doubled ESC, 7 for the tmux
    // opening and 2 for its terminator. None of them count towards the limit.
    EXPECT_EQ(at_limit->size(), 100000u + 8 + 1 + 7 + 2);
    auto over = osc52_bytes(std::string(75001, 'y'), Wrap::None);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "too big for the terminal clipboard (about 75 KB at most)");
}

// Everything written to the write end of a pipe.
class Pipe {
  public:
    Pipe() {
        int p[2];
        // Close-on-exec keeps helper programs from inheriting the write end; one left running
        // would hold it open and take would go on waiting.
        EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
        r_ = p[0];
        w_ = p[1];
    }
    ~Pipe() {
        ::close(r_);
        if (w_ >= 0)
            ::close(w_);
    }
    int w() const { return w_; }
    void close_write() {
        ::close(w_);
        // The destructor must not close the same number a second time.
        w_ = -1;
    }
    // Nothing reads before the write end is closed, so this suits only output that fits the pipe's
    // buffer; a longer write would block before getting here.
    std::string close_write_and_take() {
        close_write();
        return take();
    }
    // Reads until every write end is closed.
    std::string take() {
        std::string out;
        char buf[65536];
        ssize_t n;
        while ((n = ::read(r_, buf, sizeof buf)) > 0)
            out.append(buf, static_cast<std::size_t>(n));
        return out;
    }

  private:
    int r_ = -1, w_ = -1;
};

TEST(Clip, Osc52WritesTheSequence) {
    Pipe pipe;
    Osc52 osc(pipe.w(), Wrap::None);
    // Reading the pipe on another thread: 100 KB does not fit its buffer.
    std::string got;
    std::thread reader([&] { got = pipe.take(); });
    EXPECT_TRUE(osc.set_text("abc"));
    EXPECT_TRUE(osc.set_text(std::string(75000, 'y')));
    EXPECT_FALSE(osc.set_text(std::string(75001, 'y')));  // nothing written
    // The reader's loop ends only when the write end closes, so this must come before the join,
    // and got may be read only after it.
    pipe.close_write();
    reader.join();
    EXPECT_EQ(got, kEsc + "]52;c;YWJj\x07" + *osc52_bytes(std::string(75000, 'y'), Wrap::None));

    auto read = osc.get_text();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "the terminal's clipboard cannot be read");

    Osc52 closed(-1, Wrap::None);
    auto bad = closed.set_text("abc");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "Bad file descriptor");
}

TEST(Clip, CleanForCopy) {
    struct Case {
        const char* name;
        std::string in;
        std::string want;
    };
    // Only the control characters go, not the printable ones beside them: from ESC [2J the text
    // [2J stays. U+202E, which overrides the text direction, is removed as well.
    const Case cases[] = {
        {"empty", "", ""},
        {"crlf", "one\r\ntwo", "one\ntwo"},
        {"trailing line feed", "one\ntwo\n", "one\ntwo"},
        {"blank lines kept", "a\n\nb", "a\n\nb"},
        {"lone line feed", "\n", ""},
        {"controls removed", "a\tb\x1b[2Jc\u202e", "ab[2Jc"},
        {"lone carriage return stays a line", "a\rb", "ab"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(clean_for_copy(c.in), c.want) << c.name;
    // Each line keeps at most 8192 clusters.
    EXPECT_EQ(clean_for_copy(std::string(9000, 'x') + "\nend"), std::string(8192, 'x') + "\nend");
}

// A temporary folder with fake clipboard helpers: shell scripts that keep
// the copied text in a file beside them and log how they were called.
class FakeHelpers : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("pt-clip-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // The process id and test name keep tests running at the same time apart. Scripts or logs
        // left under the same name would change the results, so they go first.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // A test that leaves a helper in the background writes bg.pid, which must be read before
        // the folder is removed. The value must be above 0, because kill with 0 or a negative
        // number reaches whole groups of processes.
        std::ifstream pidf(dir_ / "bg.pid");
        pid_t bg = 0;
        if (pidf >> bg && bg > 0)
            ::kill(bg, SIGKILL);
        fs::remove_all(dir_);
    }
    // Writes an executable script, replacing one of the same name. Before the body runs, d is set
    // to the script's own folder and its path and arguments are added to calls. The stream is a
    // temporary, closed at the end of its statement, because Linux refuses to run a file still
    // open for writing.
    void script(const std::string& name, const std::string& body) {
        const fs::path p = dir_ / name;
        std::ofstream(p) << "#!/bin/sh\nd=$(dirname \"$0\")\necho \"$0 $*\" >> \"$d/calls\"\n"
                         << body << "\n";
        fs::permissions(p, fs::perms::owner_all);
    }
    std::string file(const std::string& name) {
        std::ifstream f(dir_ / name, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    // The first folder does not exist, so finding a helper also shows that the search goes on to
    // the next one.
    Env x11() { return Env{.display = ":0", .path = "/nonexistent:" + dir_.string()}; }

    fs::path dir_;
};

TEST_F(FakeHelpers, CopiesAndPastesThroughXclip) {
    script("xclip", R"(if [ "$3" = "-in" ]; then cat > "$d/clip"; else cat "$d/clip"; fi)");
    script("xsel", "exit 1");  // xclip is preferred
    SystemClip clip(x11());
    // Quotes, backticks and the command substitution must come back as plain text, and so must the
    // last line feed: this layer does not clean text as clean_for_copy does.
    const std::string text = "h\xc3\xa9llo; $(touch pwned) `x` 'q' \"d\"\nline two\n";
    ASSERT_TRUE(clip.set_text(text));
    EXPECT_EQ(file("clip"), text);
    EXPECT_FALSE(fs::exists(dir_ / "pwned"));
    auto got = clip.get_text();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, text);
    EXPECT_EQ(file("calls"), (dir_ / "xclip").string() + " -selection clipboard -in\n" +
                                 (dir_ / "xclip").string() + " -selection clipboard -out\n");
}

TEST_F(FakeHelpers, WaylandAndXselArguments) {
    script("wl-copy", R"(cat > "$d/clip")");
    script("wl-paste", R"(cat "$d/clip")");
    script("xsel", R"(if [ "$2" = "--input" ]; then cat > "$d/clip"; else cat "$d/clip"; fi)");
    // Both displays are set, so the log below also shows that Wayland wins. The second clipboard
    // has DISPLAY only and takes xsel because there is no xclip script here.
    SystemClip wayland(Env{.display = ":0", .wayland_display = "wayland-0", .path = dir_.string()});
    ASSERT_TRUE(wayland.set_text("w"));
    EXPECT_EQ(wayland.get_text(), "w");
    SystemClip x(x11());
    ASSERT_TRUE(x.set_text("x"));
    EXPECT_EQ(x.get_text(), "x");
    EXPECT_EQ(file("calls"), (dir_ / "wl-copy").string() + " \n" + (dir_ / "wl-paste").string() +
                                 " --no-newline\n" + (dir_ / "xsel").string() +
                                 " --clipboard --input\n" + (dir_ / "xsel").string() +
                                 " --clipboard --output\n");
}

TEST_F(FakeHelpers, ErrorsAndOneRetry) {
    // No display, no helper.
    auto none = SystemClip(Env{.path = dir_.string()}).set_text("a");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(),
              "no system clipboard (neither WAYLAND_DISPLAY nor DISPLAY is set)");
    auto missing = SystemClip(x11()).get_text();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "no clipboard program found (install wl-clipboard, xclip or xsel)");

    // A failing helper is tried twice; its own error line is reported.
    script("xclip", R"(echo "Error: Can't open display: :0" >&2; exit 1)");
    auto failed = SystemClip(x11()).set_text("a");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "xclip failed: Error: Can't open display: :0");
    const std::string calls = file("calls");
    EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 2);

    // A helper that fails once and then works: the retry succeeds.
    fs::remove(dir_ / "calls");
    // The first run leaves the marker file and exits without reading its input; the second finds
    // the marker and stores the text. The retry therefore has to send the whole text again.
    script("xclip",
           R"(if [ -e "$d/failed" ]; then cat > "$d/clip"; else touch "$d/failed"; exit 3; fi)");
    ASSERT_TRUE(SystemClip(x11()).set_text("second time"));
    EXPECT_EQ(file("clip"), "second time");

    // A helper that hangs is stopped.
    script("xclip", "exec sleep 30");
    // The script's exec turns the shell itself into sleep, so stopping the started process leaves
    // no child behind.
    auto hung = SystemClip(x11(), 100ms).set_text("a");
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error().message(), "xclip did not finish within 100 ms");
}

TEST_F(FakeHelpers, HelperThatKeepsRunningInTheBackground) {
    // Like xclip and wl-copy: the started program exits while a background
    // copy of it keeps the clipboard, and our pipes, open.
    script("xclip", R"(cat > "$d/clip"; sleep 30 & echo $! > "$d/bg.pid")");
    // The sleep holds the pipes for 30 seconds, far beyond the 2000 ms limit, so success has to
    // follow from the exit of the started program and not from the pipes closing.
    ASSERT_TRUE(SystemClip(x11(), 2000ms).set_text("kept"));
    EXPECT_EQ(file("clip"), "kept");
}

TEST_F(FakeHelpers, ManagerFallsBackInOrder) {
    script("xclip", R"(cat > "$d/clip")");
    {
        // Local session: the system clipboard first.
        Pipe pipe;
        ClipManager m = ClipManager::for_env(x11(), pipe.w());
        EXPECT_EQ(m.set("local"), ClipManager::Took::Primary);
        EXPECT_EQ(pipe.close_write_and_take(), "");
        EXPECT_EQ(file("clip"), "local");
    }
    {
        // Remote without a display: the terminal first.
        Pipe pipe;
        ClipManager m =
            ClipManager::for_env(Env{.ssh_tty = "/dev/pts/1", .path = dir_.string()}, pipe.w());
        EXPECT_EQ(m.set("abc"), ClipManager::Took::Primary);
        EXPECT_EQ(pipe.close_write_and_take(), kEsc + "]52;c;YWJj\x07");
        // A failed read reports the terminal's error alone, whereas a failed set joins both.
        EXPECT_EQ(m.get().error().message(), "the terminal's clipboard cannot be read");
    }
    {
        // No display locally: the terminal takes it as the fallback.
        Pipe pipe;
        ClipManager m = ClipManager::for_env(Env{.path = dir_.string()}, pipe.w());
        EXPECT_EQ(m.set("abc"), ClipManager::Took::Fallback);
        EXPECT_EQ(pipe.close_write_and_take(), kEsc + "]52;c;YWJj\x07");
    }
    {
        // Both fail: both errors, primary first.
        Pipe pipe;
        ClipManager m = ClipManager::for_env(Env{.ssh_tty = "", .path = dir_.string()}, pipe.w());
        // 80000 bytes are over the terminal's limit of 75000, and without a display the system
        // clipboard fails too.
        auto r = m.set(std::string(80000, 'z'));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(),
                  "too big for the terminal clipboard (about 75 KB at most); "
                  "no system clipboard (neither WAYLAND_DISPLAY nor DISPLAY is set)");
        EXPECT_EQ(pipe.close_write_and_take(), "");
    }
}

// ---- A real terminal ------------------------------------------------------

std::string sh_quote(const std::string& s) {
    // Within single quotes the shell takes everything literally but the quote itself, so each
    // quote closes the string, adds an escaped quote and opens the string again.
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs a shell command and returns its output. If the shell cannot be started, ok keeps its old
// value, so callers set it to false first.
std::string run(const std::string& cmd, bool* ok = nullptr) {
    std::string out;
    std::FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    const int st = ::pclose(p);
    if (ok)
        *ok = WIFEXITED(st) && WEXITSTATUS(st) == 0;
    return out;
}

TEST(ClipTmux, CopyReachesTmuxBuffer) {
    if (run("command -v tmux").empty())
        GTEST_SKIP() << "tmux is not installed";
    const fs::path dir = fs::temp_directory_path() / ("pt-cliptmux-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string conf = (dir / "tmux.conf").string();
    // With this option tmux accepts the clipboard sequence from a program in a pane and keeps the
    // text in a paste buffer, where show-buffer finds it.
    std::ofstream(conf) << "set -g set-clipboard on\n";
    // A socket of its own keeps this server apart from any tmux the user has running.
    const std::string tmux = "tmux -S " + sh_quote((dir / "sock").string()) + " ";
    const std::string result = (dir / "result").string();

    // A remote session without a display, as over ssh: the terminal's
    // clipboard comes first, written plainly for the terminal it runs in.
    const std::string text = "copied h\xc3\xa9llo \xf0\x9f\x94\xa5 $(x) ;";
    // tmux sets TMUX in its panes, so it is unset to make the probe send the sequence unwrapped.
    // The sleep keeps the pane, and with it the server and its buffer, alive while the test polls.
    const std::string cmd =
        "env -u TMUX -u DISPLAY -u WAYLAND_DISPLAY -u SSH_TTY "
        "SSH_CONNECTION='10.0.0.1 1 10.0.0.2 22' TERM=xterm-256color " +
        sh_quote(PT_CLIP_PROBE_PATH) + " " + sh_quote(text) + " " + sh_quote(result) + "; sleep 30";
    bool ok = false;
    const std::string out =
        run(tmux + "-f " + sh_quote(conf) + " new-session -d -s clip -x 80 -y 24 " + sh_quote(cmd),
            &ok);
    if (!ok)
        fs::remove_all(dir);
    ASSERT_TRUE(ok) << out;

    std::string buffer;
    // The copy happens in another process, so this polls, pausing 10 ms up to 500 times, about 5
    // seconds besides the tmux calls.
    for (int i = 0; i < 500 && buffer != text; ++i) {
        std::this_thread::sleep_for(10ms);
        buffer = run(tmux + "show-buffer");
    }
    std::ifstream r(result);
    std::string outcome;
    std::getline(r, outcome);
    run(tmux + "kill-server");
    fs::remove_all(dir);
    EXPECT_EQ(outcome, "primary");
    EXPECT_EQ(buffer, text);
}

}  // namespace
}  // namespace plumtrove::clip
