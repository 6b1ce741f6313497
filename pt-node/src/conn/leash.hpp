// Keeping connections only to room-mates: the leash closes a connection
// whose peer shares no room once its grace period is over, and removed
// members' connections are closed at once.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "core/core.hpp"

namespace pt_node::conn {

inline constexpr auto kLeashGrace = std::chrono::seconds(30);
inline constexpr auto kLeashRecheck = std::chrono::seconds(5);

// Starts the leash task and returns at once: after 30 s (Core clock) the
// connection is closed with 1 "not a member" unless it closed already, the
// peer is a room-mate or an owner this node is joining through; while the
// peer's join request is being handled it is checked again every 5 s. The
// shutdown ends the task without closing anything.
void leash(const boost::asio::any_io_executor& ex, std::shared_ptr<core::Core> core,
           pt_net::Connection conn);
// Leashes every open registered connection whose peer is not a room-mate.
void leash_non_members(const boost::asio::any_io_executor& ex, std::shared_ptr<core::Core> core);
// Closes the peer's registered connection (only the one with identity
// `conn_id` when given) with code 2 and `reason` ("removed from room",
// "banned from room"), unless the peer still shares a room or has a join
// request pending. A closed connection is only dropped from the table.
void close_removed_conn(core::Core& core, const core::PeerKey& peer,
                        std::optional<std::uint64_t> conn_id, std::string_view reason);

}  // namespace pt_node::conn
