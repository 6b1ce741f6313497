// The command loop: reads the Command channel for the whole life of the
// node, decides per command how it runs, and runs the node's shutdown.
//
//   SetNick, SetDownloadDir, SetLogLevel, SetLimits, SetRelays, SetRelayOnly
//       run inside the loop: the next command is read after they finish;
//   CreateShare, Unshare
//       queued for the share worker, one at a time in arrival order;
//   Shutdown, or every command sender gone
//       the shutdown sequence, then the loop ends;
//   everything else
//       a detached task of its own running the executor.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/api_channels.hpp"
#include "core/core.hpp"

namespace pt_node::lib {

using core::Core;

// Time limits of the shutdown.
inline constexpr std::chrono::seconds kShareWorkerJoin{3};
inline constexpr std::chrono::milliseconds kGoodbyeWait{300};
inline constexpr int kTransferLooks = 30;
inline constexpr std::chrono::milliseconds kTransferLookEvery{100};
inline constexpr std::chrono::seconds kDirEndpointClose{2};
inline constexpr std::chrono::seconds kEndpointClose{3};

// The loop task. Sends the snapshot first, then one level-1 notice per
// start-up message about a document moved aside (in order), then serves
// commands until the shutdown has sent Event::Stopped.
boost::asio::awaitable<void> command_loop(std::shared_ptr<Core> core, api::CommandRx commands,
                                          std::vector<std::string> moved_aside);

}  // namespace pt_node::lib
