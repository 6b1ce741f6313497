/*
 * Puts the terminal on descriptor 1 into interactive mode and takes it out again, also when the
 * process is dying. enter() applies its steps in order, and restore() undoes them without needing
 * to know how far enter() got, so a failed step, an ordinary exit and the crash handlers can all
 * use it. The crash handlers restore first, then report on standard error, then hand over to the
 * handler that install_panic_hook() saved.
 */
#include "term/term.hpp"

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>

#include "backend.hpp"

namespace plumtrove::term {

// True while a non-empty title we wrote may be showing; swapped atomically
// so that of two restores only one clears it.
std::atomic<bool> g_title_set{false};

namespace {

constexpr std::string_view kAltScreenOn = "\x1b[?1049h";
constexpr std::string_view kAltScreenOff = "\x1b[?1049l";
constexpr std::string_view kPasteOn = "\x1b[?2004h";
constexpr std::string_view kPasteOff = "\x1b[?2004l";
constexpr std::string_view kShowCursor = "\x1b[?25h";
constexpr std::string_view kTitleClear = "\x1b]2;\x07";

pt_base::Status out(std::string_view s) noexcept {
    return pt_tui::write_all(1, s);
}

std::terminate_handler g_prev_terminate = nullptr;

void on_terminate() {
    // The message must come after leaving the alternate screen, or it would disappear with that
    // screen.
    restore();
    std::string what = "terminate called without an active exception";
    if (auto ep = std::current_exception()) {
        try {
            std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            what = std::string("uncaught exception: ") + e.what();
        } catch (...) {
            what = "uncaught exception of unknown type";
        }
    }
    std::string line = "panic: " + what + "\n";
    [[maybe_unused]] auto r = pt_tui::write_all(2, line);
    if (g_prev_terminate)
        g_prev_terminate();
    else
        std::abort();
}

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// Indexed like kFatalSignals: entry i is the action that was in place for signal i.
struct sigaction g_prev_fatal[std::size(kFatalSignals)];

void on_fatal_signal(int sig) {
    restore();
    static constexpr std::string_view prefix = "panic: fatal signal ";
    [[maybe_unused]] auto r = pt_tui::write_all(2, prefix);
    // The short name has no "SIG" prefix, such as "SEGV"; null means the number has no known name.
    const char* name = ::sigabbrev_np(sig);
    r = pt_tui::write_all(2, name ? std::string_view(name) : std::string_view("?"));
    r = pt_tui::write_all(2, "\n");
    // Hand over to whatever was installed before (by default: die with the
    // signal, dumping core where that is set up).
    for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
        if (kFatalSignals[i] == sig) {
            ::sigaction(sig, &g_prev_fatal[i], nullptr);
            break;
        }
    }
    ::raise(sig);
}

}  // namespace

pt_base::Status enter(bool mouse) {
    if (auto st = pt_tui::enable_raw_mode(); !st)
        return st;
    // Passes the status through, undoing the earlier steps on failure: if kPasteOn cannot be
    // written, the alternate screen and raw mode are left again.
    auto step = [](pt_base::Status st) {
        if (!st)
            restore();
        return st;
    };
    // Every POSIX terminal takes these as escape sequences; there is no
    // console interface to fall back on.
    if (auto st = step(out(kAltScreenOn)); !st)
        return st;
    if (auto st = step(out(kPasteOn)); !st)
        return st;
    if (mouse) {
        if (auto st = step(pt_tui::set_mouse_capture(true)); !st)
            return st;
    }
    return {};
}

// Each result is dropped so that one failed write does not keep the later steps, above all leaving
// raw mode, from running.
void restore() noexcept {
    if (g_title_set.exchange(false))
        (void)out(kTitleClear);
    (void)pt_tui::set_mouse_capture(false);
    (void)out(kPasteOff);
    (void)out(kAltScreenOff);
    (void)out(kShowCursor);
    pt_tui::disable_raw_mode();
}

void set_mouse(bool on) noexcept {
    (void)pt_tui::set_mouse_capture(on);
}

void install_panic_hook() {
    static std::once_flag once;
    // A second installation would save our own handlers as the previous ones, and handing over
    // would then lead back to them.
    std::call_once(once, [] {
        g_prev_terminate = std::set_terminate(on_terminate);
        for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
            struct sigaction sa {};
            sa.sa_handler = on_fatal_signal;
            sigemptyset(&sa.sa_mask);
            // SA_RESETHAND gives a second fault inside the handler the default action instead of
            // recursion; SA_NODEFER leaves the signal unblocked, so the final raise() takes effect
            // at once.
            sa.sa_flags = SA_RESETHAND | SA_NODEFER;
            ::sigaction(kFatalSignals[i], &sa, &g_prev_fatal[i]);
        }
    });
}

}  // namespace plumtrove::term
