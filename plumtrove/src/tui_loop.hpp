#pragma once

// The interactive terminal session: the terminal in its interactive mode,
// the reader thread, and the loop that feeds the App with terminal input,
// node events, ticks and signals, performs the terminal actions it queues,
// draws only when something changed and saves the settings it marks.

#include <functional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/api_channels.hpp"
#include "error.hpp"

namespace plumtrove::app {
struct App;
}
namespace plumtrove::config {
class Saver;
}

namespace plumtrove {

// Largest bursts handled before the next frame: terminal events per pass
// (the first included), and node events after the one that woke the loop.
inline constexpr std::size_t kInputBurst = 512;
inline constexpr std::size_t kNodeBurst = 256;

inline constexpr std::string_view kLostNode =
    "Lost contact with the Plumtrove node. Quit and start Plumtrove again.";

// Watch points for tests; the program sets none.
struct TuiHooks {
    std::function<void()> after_draw;  // after every frame written
};

// Runs the session until the App's node has stopped (App.node_stopped), a
// console signal (SIGHUP, SIGTERM, SIGINT) arrives, terminal input ends, or
// the terminal fails (the error). On return the terminal is restored and
// the reader thread has ended. The App and the event receiver stay the
// caller's; only this loop touches them meanwhile.
boost::asio::awaitable<pt_base::Status> run_tui(app::App& app, pt_node::api::EventRx& events,
                                                config::Saver& saver, TuiHooks hooks = {});

}  // namespace plumtrove
