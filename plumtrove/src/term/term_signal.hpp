#pragma once

// Listens for the signals that end a session from outside: the terminal
// closing (SIGHUP), the system shutting down (SIGTERM) and a break (SIGINT;
// in raw mode Ctrl-C is a key, so this comes only from kill or a one-shot
// run's console).

#include <array>
#include <boost/asio/awaitable.hpp>
#include <optional>

namespace plumtrove {

class TermSignal {
  public:
    // Which listener fired.
    enum class Kind { Close, Shutdown, Break };

    // Registers the three listeners; one that cannot be registered is left
    // out. Only signals that arrive from now on count.
    static TermSignal create();

    TermSignal(TermSignal&&) noexcept;
    TermSignal& operator=(TermSignal&&) = delete;
    // Puts back the handlers that were there before.
    ~TermSignal();

    // Completes when a registered signal arrives, or has arrived since the
    // last wait (several of one kind count as one), and says which. With no
    // listener registered it never completes. One wait at a time.
    boost::asio::awaitable<Kind> recv();

    // Which listeners are registered: close, shutdown, break.
    std::array<bool, 3> present() const { return present_; }

  private:
    TermSignal() = default;
    std::optional<Kind> take_one();

    std::array<bool, 3> present_{};
    bool owner_ = false;
};

// From now on a hang-up is ignored, except while a TermSignal listens for
// it: call it before the session's listener is made, which puts this back
// when the session ends. The terminal that closed sends its hang-up again
// when the shell that owns it ends, and with the default action back that
// second one would end the process in the middle of the node's shutdown and
// its last save.
void ignore_hangups();

}  // namespace plumtrove
