// Starting a node: what the client program (and the one-shot front end) hand
// to the node library, and the two channel ends they get back.
//
//     auto started = co_await pt_node::start({.data_dir = dir, .nick = nick});
//     if (!started) { show started.error(); }
//     auto& [commands, events] = *started;
//
// A start either completes, with every background task and the command loop
// running, or fails with one error having released everything it opened
// (store lock, identity key, transfer history, logging handle): nothing
// runs and no event has been sent. The node stops on Command::Shutdown, or
// when every command sender is gone, and sends Event::Stopped last.
#pragma once

#include <filesystem>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "error.hpp"
#include "lib/node_config.hpp"

namespace pt_node {

// Starts with no download-folder override and the relay-only switch off.
boost::asio::awaitable<pt_base::Result<NodeChannels>> start(NodeConfig config);
// Starts with no override and the relay-only switch on.
boost::asio::awaitable<pt_base::Result<NodeChannels>> start_relay_only(NodeConfig config);
// The start proper. `download_override` takes precedence over the saved
// download folder for the whole run. The error text is the failing
// component's: the store ("cannot create data dir {}", "another Plumtrove
// instance is already using {} (close it first)"), the identity key, a
// damaged state.json, a room's owner key ("bad peer key: {}") or the
// endpoint bind. Await it to completion before using the channels.
boost::asio::awaitable<pt_base::Result<NodeChannels>> start_inner(
    NodeConfig config, std::optional<std::filesystem::path> download_override, bool relay_only,
    StartSeams seams = {});
// The start proper, handing back the node's Core too, for tests that look
// inside.
boost::asio::awaitable<pt_base::Result<StartedNode>> start_for_test(
    NodeConfig config, std::optional<std::filesystem::path> download_override, bool relay_only,
    StartSeams seams);

}  // namespace pt_node
