/*
 * Checks how the client takes over the terminal and gives it back, on normal exit, through the
 * guard, after an uncaught exception and on a fatal signal. Each test runs its body in a child
 * process on a pseudo-terminal, then compares the bytes written and the way the child ended. The
 * body's return value becomes the exit status, so 10, 11 and 12 tell which step failed.
 */
#include "term/term.hpp"

#include <gtest/gtest.h>
#include <termios.h>

#include <stdexcept>
#include <thread>

#include "backend.hpp"
#include "pty_run.hpp"

namespace plumtrove {
namespace {

using testing::run_in_pty;
using testing::visible;

// In order: mouse reports off, bracketed paste off, back from the alternate screen, cursor shown.
const std::string kRestore = std::string(pt_tui::kMouseOff) + "\x1b[?2004l\x1b[?1049l\x1b[?25h";

bool raw_now() {
    termios t{};
    if (::tcgetattr(0, &t) != 0)
        return false;
    // Raw here means that input comes without line editing, echo, signal keys, flow control or the
    // change of carriage return to line feed. A terminal that cannot be queried counts as not raw.
    return !(t.c_lflag & (ICANON | ECHO | ISIG)) && !(t.c_iflag & (IXON | ICRNL));
}

TEST(Term, RestoreWithoutEnter) {
    auto r = run_in_pty([] {
        term::restore();
        return raw_now() ? 1 : 0;
    });
    EXPECT_EQ(visible(r.output), visible(kRestore));
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0);
}

TEST(Term, EnterAndRestoreSequences) {
    struct Case {
        bool mouse;
        std::string enter;
    };
    const Case cases[] = {
        {false, "\x1b[?1049h\x1b[?2004h"},
        {true, std::string("\x1b[?1049h\x1b[?2004h") + std::string(pt_tui::kMouseOn)},
    };
    for (const auto& c : cases) {
        auto r = run_in_pty([&] {
            bool was_raw = raw_now();
            if (!term::enter(c.mouse))
                return 10;
            // Ctrl-C, Ctrl-S and Ctrl-V must arrive as bytes, not act.
            if (!raw_now() || was_raw)
                return 11;
            term::restore();
            if (raw_now())
                return 12;
            term::restore();  // again: safe, same sequences, no title
            return 0;
        });
        // The mouse is switched off on restore even if it was never switched on.
        EXPECT_EQ(visible(r.output), visible(c.enter + kRestore + kRestore)) << "mouse " << c.mouse;
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status;
    }
}

TEST(Term, SetMouse) {
    auto r = run_in_pty([] {
        term::set_mouse(true);
        term::set_mouse(false);
        return 0;
    });
    EXPECT_EQ(visible(r.output),
              visible(std::string(pt_tui::kMouseOn) + std::string(pt_tui::kMouseOff)));
}

TEST(Term, GuardRestores) {
    auto r = run_in_pty([] {
        {
            if (!term::enter(false))
                return 10;
            term::Guard guard;
        }
        return raw_now() ? 11 : 0;
    });
    EXPECT_EQ(visible(r.output), visible("\x1b[?1049h\x1b[?2004h" + kRestore));
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0);
}

TEST(Term, PanicRestoresAndRunsThePreviousHook) {
    auto r = run_in_pty([] {
        // This has to be set before install_panic_hook, which then finds it as the previous
        // handler. Its exit status 42 proves below that it ran.
        std::set_terminate([] {
            (void)pt_tui::write_all(1, "[previous hook]");
            ::_exit(42);
        });
        term::install_panic_hook();
        if (!term::enter(false))
            return 10;
        // An exception leaving a thread's function calls std::terminate, so the join never
        // returns.
        std::thread([] { throw std::runtime_error("boom"); }).join();
        return 0;
    });
    // stdout and stderr are the same terminal here.
    EXPECT_EQ(visible(r.output), visible("\x1b[?1049h\x1b[?2004h" + kRestore +
                                         "panic: uncaught exception: boom\r\n[previous hook]"));
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 42) << r.status;
}

TEST(Term, FatalSignalRestores) {
    auto r = run_in_pty([] {
        term::install_panic_hook();
        if (!term::enter(false))
            return 10;
        ::raise(SIGILL);
        return 0;
    });
    EXPECT_EQ(visible(r.output),
              visible("\x1b[?1049h\x1b[?2004h" + kRestore + "panic: fatal signal ILL\r\n"));
    // The child must die of the signal itself and not exit normally, so that its parent sees the
    // real cause.
    EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGILL) << r.status;
}

}  // namespace
}  // namespace plumtrove
