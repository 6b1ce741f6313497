// The command executor: runs one Command against the node and answers with
// events only. A failing command becomes one level-2 Event::Notice without a
// room, carrying the failure's outermost sentence; the state changes it made
// before failing stay.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "api/api.hpp"

namespace pt_node::core {
class Core;
}

namespace pt_node::exec {

// Runs the command to its end. Never throws and returns nothing: failures
// are reported as notices. SetServer, SendDm and Shutdown are the command
// loop's own and do nothing here.
boost::asio::awaitable<void> handle_command(std::shared_ptr<core::Core> core, api::Command command);

}  // namespace pt_node::exec
