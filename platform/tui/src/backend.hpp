#pragma once

// The terminal back end: raw mode, size, output and the input event source.
// POSIX terminals only; every terminal here takes escape sequences.

#include <chrono>
#include <cstdint>
#include <deque>
#include <string_view>

#include "error.hpp"
#include "event.hpp"
#include "parser.hpp"

namespace pt_tui {

struct Size {
    std::uint16_t columns = 0;
    std::uint16_t rows = 0;
    bool operator==(const Size&) const = default;
};

// The descriptor input is read from: standard input when it is a terminal,
// else /dev/tty (opened once). -1 when there is no terminal.
int input_fd();

// Raw mode on input_fd(): no echo, no line editing, no signals from Ctrl-C,
// Ctrl-Z or Ctrl-\, no flow control (Ctrl-S, Ctrl-Q) and no Ctrl-V quoting, so
// all of them arrive as keys. Fails when there is no terminal.
pt_base::Status enable_raw_mode();
// Puts the saved settings back. Safe from a signal handler, from any thread
// and any number of times; does nothing when raw mode is off.
void disable_raw_mode() noexcept;
bool is_raw_mode() noexcept;

// The size of the terminal on standard output (or the input terminal).
pt_base::Result<Size> terminal_size();

// Writes every byte, retrying after EINTR and short writes. Async-signal-safe.
pt_base::Status write_all(int fd, std::string_view bytes) noexcept;

// Every POSIX terminal this runs on takes escape sequences; a console that
// needs API calls instead (as on Windows) would answer false.
constexpr bool console_accepts_escapes() {
    return true;
}

// Sequences that switch SGR mouse reports (buttons, drags, motion) on and off.
inline constexpr std::string_view kMouseOn = "\x1b[?1000h\x1b[?1002h\x1b[?1003h\x1b[?1006h";
inline constexpr std::string_view kMouseOff = "\x1b[?1006l\x1b[?1003l\x1b[?1002l\x1b[?1000l";

// Writes the mouse capture sequence to standard output.
pt_base::Status set_mouse_capture(bool on) noexcept;

// Reads terminal bytes from a descriptor and hands out events one at a time.
// Not thread-safe: one reader thread owns it.
class EventSource {
  public:
    // How long a lone ESC (or a cut sequence) waits for the rest before it
    // counts as typed on its own.
    static constexpr std::chrono::milliseconds kEscWindow{30};

    // `fd` is read, not owned. With `watch_resize`, SIGWINCH is caught and
    // reported as Resize events carrying terminal_size().
    explicit EventSource(int fd, bool watch_resize);

    // Waits up to `timeout` for an event; true when read() will return one
    // at once. An interrupted wait (EINTR) is retried, not an error. Errors:
    // the descriptor failed, or the input ended (end of file, hang-up).
    pt_base::Result<bool> poll(std::chrono::milliseconds timeout);

    // Returns the next event, waiting as long as it takes.
    pt_base::Result<Event> read();

  private:
    pt_base::Status fill(std::chrono::steady_clock::time_point deadline);

    int fd_;
    bool watch_resize_;
    Parser parser_;
    std::deque<Event> queue_;
    std::vector<Event> scratch_;
    std::chrono::steady_clock::time_point esc_deadline_{};
};

// The process's event source on input_fd(), watching resizes. Created on
// first use.
EventSource& events();

}  // namespace pt_tui
