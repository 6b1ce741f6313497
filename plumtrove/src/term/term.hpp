#pragma once

// The terminal's interactive mode (raw mode, alternate screen, bracketed
// paste, optional mouse capture), the window title, and restoring the
// terminal on every way out, a crash included. All output goes to standard
// output with unbuffered writes, so nothing needs flushing.

#include <string_view>

#include "error.hpp"

namespace plumtrove::term {

// Switches to the interactive mode. On failure after raw mode was switched
// on, the terminal is restored before the error is returned.
pt_base::Status enter(bool mouse);

// Back to the normal mode. Never fails, may run any number of times, from
// any thread and from a signal handler (it only writes and calls tcsetattr).
void restore() noexcept;

// Mouse capture on or off; errors are ignored.
void set_mouse(bool on) noexcept;

// Sets the window title (cleaned and capped at 120 clusters); errors are
// ignored. The first restore() after a non-empty title clears it.
void set_title(std::string_view title);

// Restores the terminal before the program dies: on std::terminate (an
// uncaught exception, on any thread) and on fatal signals. Keeps and then
// runs the handlers that were installed before.
void install_panic_hook();

// Restores the terminal when dropped.
struct Guard {
    Guard() = default;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { restore(); }
};

}  // namespace plumtrove::term
