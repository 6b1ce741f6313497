// One file from one person to another without the terminal application:
// the sender's node makes a throw-away room "transfer" with a single-use
// invite, lets in the one person the user confirms and offers the file; the
// receiver's node joins with the code, accepts the inviter's offer and
// downloads it. Both flows drive an ordinary node through its Command and
// Event channels and reach the user only through OneShotIo.
//
//     auto r = co_await oneshot::send_with_options(config, "/abs/file", io, false);
//     if (!r) { show r.error().message(); }
//
// Every failure is an error whose message is the sentence to show. Each
// flow starts its own node and stops it again before it returns, and
// leaves the room it made or joined however it ended (its node keeps no
// room on disk either: NodeConfig::keep_rooms). When the user gives up
// (FlowSeams::cancel), the flow stops its node telling the other side so,
// and the other side's flow ends with "The sender cancelled." or "The
// receiver cancelled.".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/api_channels.hpp"
#include "error.hpp"
#include "node/node.hpp"
#include "watch.hpp"

// Node files name the run-time kit's one-shot channel "oneshot.hpp" too, and
// this folder comes first on their include path: bring that header along so
// that both resolve through this one.
#include "oneshot.hpp"

namespace pt_rt {
class Clock;
}

namespace pt_node::oneshot {

// What the flows show to and ask of the user. Called from the flow's task.
class OneShotIo {
  public:
    virtual ~OneShotIo() = default;
    // One line of information; must not block for long.
    virtual void info(std::string_view text) = 0;
    // Whether the person with this nick and key fingerprint may receive the
    // file. Takes as long as the user takes, but must not hold a run-time
    // thread while it waits; cancelling the awaiting flow ends the wait.
    virtual boost::asio::awaitable<bool> confirm_join(std::string nick,
                                                      std::string fingerprint) = 0;
    // Bytes done, bytes in all, bytes per second.
    virtual void progress(std::uint64_t done, std::uint64_t total, std::uint64_t rate) = 0;
};

// The node's start: the configuration, the download-folder override and the
// relay-only switch; the started node's channel ends or its start error.
using StartFn = std::function<boost::asio::awaitable<pt_base::Result<NodeChannels>>(
    NodeConfig, std::optional<std::filesystem::path>, bool)>;

// What the flows read from outside; unset members mean the real thing
// (steady_clock, start_inner, never cancelled). Tests run the flows on a
// scripted channel pair in virtual time.
struct FlowSeams {
    pt_rt::Clock* clock = nullptr;
    StartFn start{};
    // Set to true when the user gives up (Ctrl-C, a close or shutdown
    // signal). The flow then ends at once wherever it waits: the receiver
    // cancels its download, which removes the part files, and either side
    // stops its node with Shutdown{.cancelled}. It fails with kCancelled.
    std::optional<pt_rt::WatchReceiver<bool>> cancel{};
};

// The failure of a flow that the user cancelled.
inline constexpr std::string_view kCancelled = "cancelled";
// The failures, and the lines shown, when the other side's user gave up.
inline constexpr std::string_view kSenderCancelled = "The sender cancelled.";
inline constexpr std::string_view kReceiverCancelled = "The receiver cancelled.";
// The sender's failure, and the line shown, when its user turned the
// person asking away: the file goes to nobody else.
inline constexpr std::string_view kDeclined = "Declined: nothing was sent.";

// Limits, in seconds, for one wait for the next event (restarted after
// every event).
inline constexpr std::uint64_t kSnapshotSecs = 20;
inline constexpr std::uint64_t kSetupSecs = 20;        // sender: room and invite
inline constexpr std::uint64_t kSenderWaitSecs = 900;  // sender: after the code is shown
inline constexpr std::uint64_t kReceiverSecs = 180;    // receiver: join to saved file
inline constexpr std::uint64_t kLeftGraceSecs = 30;    // sender: receiver left mid-upload
inline constexpr std::uint64_t kInviteTtlSecs = 900;

// The next event within `secs` seconds. Errors: "timed out waiting for the
// other side", "node stopped" (the event channel ended). A limit too large
// to add to the clock means no limit.
boost::asio::awaitable<pt_base::Result<api::Event>> next(api::EventRx& events, std::uint64_t secs,
                                                         pt_rt::Clock& clock);

// Reads the start-up snapshot up to Event::Relays (20 s per event) and
// returns the rooms it listed with RoomJoined; the own key's fingerprint
// from Identity goes to `fingerprint` when given; other events are dropped.
// Errors of next() unchanged.
boost::asio::awaitable<pt_base::Result<std::set<api::RoomId>>> drain_snapshot(
    api::EventRx& events, pt_rt::Clock& clock, std::string* fingerprint = nullptr);

// Sends LeaveRoom (returns at once when the command channel is closed), then
// drops events for at most 2 s until RoomLeft for the room or the end of the
// channel; with `linger`, waits 250 ms more. Never fails.
boost::asio::awaitable<void> leave_and_wait(api::CommandTx& commands, api::EventRx& events,
                                            const api::RoomId& room, bool linger,
                                            pt_rt::Clock& clock);

// Drops events for at most 7 s until Event::Stopped or the end of the
// channel. Sends nothing; never fails.
boost::asio::awaitable<void> wait_shutdown(api::EventRx& events, pt_rt::Clock& clock);

// The sender's flow for the file at `file` (an absolute path). Succeeds once
// the approved receiver has the whole file. Errors besides the node's start
// error, problem notices' texts and next()'s: "{} is not a file", "{} is a
// symbolic link (refusing to follow links)", "The receiver left before the
// transfer finished.", kDeclined (also shown: the user turned the first
// person asking away), kReceiverCancelled (also shown, at once: the person
// asking to join, or the approved receiver, gave up; a question still open
// is withdrawn), kCancelled.
boost::asio::awaitable<pt_base::Status> send_with_options(NodeConfig config,
                                                          std::filesystem::path file,
                                                          std::shared_ptr<OneShotIo> io,
                                                          bool relay_only, FlowSeams seams = {});

// The receiver's flow: joins with `code`, accepts the inviter's offer and
// downloads it into `save_dir` (the node's own download folder when none).
// Returns the saved file's path. While it waits for the sender's
// confirmation it shows the own fingerprint, which the sender checks.
// Errors besides the node's start error, problem notices' texts (the
// inviter's refusals told as the sender's: "the sender declined (or did not
// answer in time)", ...) and next()'s: "that invite doesn't look right: {}"
// (the decoder's text; nothing is started), "download failed: {}",
// kSenderCancelled (also shown, at once), kCancelled. A room joined in this
// run is left however the flow ends; after a cancel on either side no part
// file is left.
boost::asio::awaitable<pt_base::Result<std::filesystem::path>> get_with_options(
    NodeConfig config, std::string code, std::optional<std::filesystem::path> save_dir,
    std::shared_ptr<OneShotIo> io, bool relay_only, FlowSeams seams = {});

}  // namespace pt_node::oneshot
