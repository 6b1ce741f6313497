// The Hello exchange between room-mates: who this node is (nick) and the
// protocol features it speaks.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/core.hpp"
#include "error.hpp"
#include "msg.hpp"

namespace pt_node::conn {

// One Hello (version 1, features 1, the saved nick) on a new one-way stream
// of `conn`; does not wait for the peer. Errors: Invalid "serialize", the
// transport's texts, write_frame's.
boost::asio::awaitable<pt_base::Status> send_hello(std::shared_ptr<core::Core> core,
                                                   pt_net::Connection conn);
// Sends a Hello and then the address notes on the peer's live connection,
// from a task of its own; nothing when there is none. Failures are dropped.
void hello_to(const boost::asio::any_io_executor& ex, std::shared_ptr<core::Core> core,
              const core::PeerKey& peer);
// A Hello to every connected room-mate, each from its own task.
void broadcast_hello(const boost::asio::any_io_executor& ex, std::shared_ptr<core::Core> core);
// A checked Hello from `sender`. Ignored unless the sender is a room-mate;
// then clears its reconnect back-off, keeps its features and cleaned nick,
// adds or renames its contact (debounced save) and, when either changed,
// warns of impersonation and updates the shared rooms.
void on_hello(core::Core& core, const core::PeerKey& sender, const pt_proto::msg::Hello& hello);
// Emits Event::KeyChanged when a verified contact with another key has a
// nick that folds to the same text as `nick`, then runs the key_changed
// hook. Call it holding no lock.
void warn_if_impersonating(core::Core& core, const core::PeerKey& peer, const std::string& nick);
// Whether warn_if_impersonating warns for this peer and nick. Takes the
// room-state lock.
bool copies_verified_nick(core::Core& core, const core::PeerKey& peer, const std::string& nick);

}  // namespace pt_node::conn
