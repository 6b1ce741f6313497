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
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "addr.hpp"
#include "api_channels.hpp"
#include "error.hpp"

namespace pt_rt {
class Clock;
}
namespace pt_log {
class Clock;
}

namespace pt_node {

namespace core {
class Core;
class Env;
}  // namespace core

struct NodeConfig {
    std::filesystem::path data_dir;
    // The nick a new node starts with; used only when no state.json exists.
    std::optional<std::string> nick{};
    // LAN-only mode: no relays, no address discovery.
    bool offline = false;
    // Off for the one-shot flows: rooms created or joined in this run (and
    // their offers) are never written to state.json, so that however the
    // run ends none outlives it.
    bool keep_rooms = true;
    // The rooms (and their offers) that state.json holds are dropped at
    // start: for a folder that only one-shot flows use.
    bool forget_rooms = false;
};

// The interface's ends of the two channels.
struct NodeChannels {
    api::CommandTx commands;
    api::EventRx events;
};

// What a start reads from outside the node, for tests; each unset member
// means the real thing.
struct StartSeams {
    pt_rt::Clock* clock = nullptr;                // steady time and every timer
    std::shared_ptr<const pt_log::Clock> wall{};  // wall time
    std::shared_ptr<const core::Env> env{};       // environment variables
    std::optional<pt_net::SocketAddr> bind{};     // the endpoint's bind address
};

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

// A started node with its shared state, for tests that look inside.
struct StartedNode {
    NodeChannels channels;
    std::shared_ptr<core::Core> core;
};
boost::asio::awaitable<pt_base::Result<StartedNode>> start_for_test(
    NodeConfig config, std::optional<std::filesystem::path> download_override, bool relay_only,
    StartSeams seams);

}  // namespace pt_node
