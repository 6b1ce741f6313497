// The channel pair between the node and its interface: Command values in,
// Event values out. Both channels are unbounded; sending never blocks and
// order is kept per sender. The node's start function creates the pair and
// hands the command sender and the event receiver to its caller; demo mode
// makes its own pair the same way.
//
// When every command sender is gone the node shuts down as for
// Command::Shutdown. A send on a closed command channel gives the command
// back; the terminal application then drops it and logs "node command
// channel closed" at error level.
#pragma once

#include <utility>

#include "api/api.hpp"
#include "channel.hpp"

namespace pt_node::api {

using CommandTx = pt_rt::Sender<Command>;
using CommandRx = pt_rt::Receiver<Command>;
using EventTx = pt_rt::Sender<Event>;
using EventRx = pt_rt::Receiver<Event>;

inline std::pair<CommandTx, CommandRx> command_channel() {
    return pt_rt::channel<Command>();
}
inline std::pair<EventTx, EventRx> event_channel() {
    return pt_rt::channel<Event>();
}

}  // namespace pt_node::api
