// Starting the demo node: the same pair of channel ends the real node's start
// gives, served by one task that owns the whole demo world.
#pragma once

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "api/api_channels.hpp"
#include "demo/demo.hpp"

namespace plumtrove::demo {

// Makes the two channels and starts run() on `ex` without keeping a handle;
// returns at once. Commands sent before the task runs wait in the channel.
std::pair<api::CommandTx, api::EventRx> start(const boost::asio::any_io_executor& ex,
                                              Settings settings);
// The same with Settings::from_environment of the process's environment.
std::pair<api::CommandTx, api::EventRx> start(const boost::asio::any_io_executor& ex);

// The demo task: the opening events, then ticks every 250 ms (the first at
// once, missed ones back to back) and commands, one at a time and each to
// completion, until Shutdown (Stopped is then the last event) or until every
// command sender is gone (no final event). On the way out the log folder is
// removed and the event sender dropped, so the client sees the channel end.
boost::asio::awaitable<void> run(api::CommandRx commands, api::EventTx events, Settings settings);

}  // namespace plumtrove::demo
