// The directory client's transport and the node's directory-server setting:
// one request and one reply per connection to a pt-server ("plumtrove-dir/1"),
// the saved server code, the reachability check after it changes, the
// directory status event and the user texts of the server's refusal codes.
//
// Asynchronous operations take the Core handle by value. No lock is held
// across a network wait; the state lock is taken only to copy or change the
// saved code.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/core.hpp"
#include "dir.hpp"
#include "error.hpp"

namespace pt_node::dir_client {

template <typename T>
using Co = boost::asio::awaitable<T>;
using core::Core;
using pt_proto::dir::DirError;
using pt_proto::dir::DirReply;
using pt_proto::dir::DirRequest;
using pt_proto::dir::ServerTicket;

inline constexpr std::string_view kDirAlpn = "plumtrove-dir/1";
inline constexpr std::uint16_t kKindRequest = 256;
inline constexpr std::uint16_t kKindReply = 257;
inline constexpr std::size_t kRequestCap = 16384;
inline constexpr std::size_t kReplyCap = 65536;
// Connecting; opening the stream, writing and finishing the request
// together; the reply counted from the end of the request. With the 800 ms
// pause, one dir_call ends within about 92 s, which bounds how long a stuck
// server can hold Core.dir.lock.
inline constexpr auto kConnectLimit = std::chrono::seconds(15);
inline constexpr auto kSendLimit = std::chrono::seconds(15);
inline constexpr auto kReplyLimit = std::chrono::seconds(15);
inline constexpr auto kRetryPause = std::chrono::milliseconds(800);
inline constexpr int kAttempts = 2;
// A clock difference to the server above this draws a warning.
inline constexpr std::uint64_t kClockWarnSecs = 300;

inline constexpr std::string_view kNoServer =
    "no directory server is set. Ask whoever runs one for its code, then: /server pts1:...";
inline constexpr std::string_view kUnexpected = "the directory server's answer was unexpected";

// The user text of a refusal code (RateLimited and Busy share one).
std::string dir_error_text(DirError e);

// A reply's variant for log lines ("Info", "Err(2)", ...); never its
// records, which carry knock values.
std::string reply_debug(const DirReply& reply);

// One attempt: connects (the node's own endpoint when it runs its own relay
// list and is not LAN-only, else the directory endpoint, built on first
// use), sends the request as one frame and reads one reply frame. Any
// DirReply, Err included, is a success. Errors: the endpoint build's error;
// "the directory server did not answer in time" (connect, or opening the
// stream and sending the request, over 15 s each); "cannot reach the
// directory server: {}"; the transport's, encoder's or writer's text; "no
// answer from the directory server: timed out waiting for peer" / ": {}";
// "the directory server sent something unexpected"; "the directory
// server's answer was malformed: {}"; "shutting down" once the node's
// shutdown is raised. A connection that gave a reply frame is closed with
// code 0 "done".
Co<pt_base::Result<DirReply>> dir_once(std::shared_ptr<Core> core, ServerTicket server,
                                       DirRequest request);
// Up to two attempts, 800 ms apart; the second attempt's error when both
// fail (the pause ends early with "shutting down" on shutdown).
Co<pt_base::Result<DirReply>> dir_call(std::shared_ptr<Core> core, ServerTicket server,
                                       DirRequest request);

// The saved server code, decoded. Errors: kNoServer (none saved, or only
// white space); "the saved server code is not valid ({}); set it again with
// /server pts1:...".
pt_base::Result<ServerTicket> server_ticket(Core& core);

// Stores the canonical form of `code`, or forgets the setting when there is
// none; saves and emits DirStatus. Returns the decoded code when one was
// stored. Errors, with nothing changed: "that is not a server code: {}", or
// the encoder's text. Forgetting also emits the level-0 notice "Directory
// server removed. Invite codes keep working as before.".
Co<pt_base::Result<std::optional<ServerTicket>>> set_server_now(std::shared_ptr<Core> core,
                                                                std::optional<std::string> code);

// The reachability check after a code was stored: Info (the ready notice,
// or a level-1 notice saying why not), then Relay (a relay suggestion when
// the server names one), then the clock warning. Reports only through
// notices and relay suggestions.
Co<void> check_server(std::shared_ptr<Core> core, ServerTicket server);

// The directory client's own endpoint when one was built this run; null
// otherwise (the shutdown closes it).
pt_net::Endpoint* built_endpoint(Core& core);

// Emits Event::DirStatus from the saved state: the server's short tag (none
// when no code is saved or it does not decode) and every published room.
void dir_status(Core& core);

// The directory client's part in what the floors below announce
// (core/announce.hpp), subscribed by lib/hooks.cpp.

// A published room left: the directory status is shown again.
void on_room_gone(Core& core, core::RoomGone& gone);
// What this node publishes may have changed: the refresh runs again soon.
void on_published_changed(Core& core, const core::PublishedChanged& e);

// The command loop's handling of Command::SetServer: set_server_now; an
// error becomes a level-2 notice followed by DirStatus; a stored code starts
// check_server as a task of its own on `ex` and returns at once.
Co<void> cmd_set_server(std::shared_ptr<Core> core, std::optional<std::string> code,
                        boost::asio::any_io_executor ex);

// Writes state.json on a blocking thread (Core::save).
Co<void> save_state(std::shared_ptr<Core> core);

}  // namespace pt_node::dir_client
