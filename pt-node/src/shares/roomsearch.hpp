// Ranked search of a room: tests the share index (Core.shares.index) against a
// parsed query, scores the matching files, groups a folder with many
// matches into one hit and one content offered by several sharers into one
// hit with every sharer as a source, and keeps one open search per room
// current: answered when started and again 400 ms after anything changed
// what it could find.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/core.hpp"
#include "search.hpp"
#include "shares/addrs.hpp"
#include "shares/index.hpp"
#include "shares/records.hpp"

namespace pt_node::shares::roomsearch {

using core::Core;

// The (share, entry) pairs the download queue holds, failed and cancelled
// items aside: asked once per search, of the floor that keeps the queue, by
// the function its caller passes in. An empty function: none.
using QueuedFiles = std::function<std::set<std::pair<core::ShareId, std::uint32_t>>()>;

inline constexpr std::uint32_t kDefaultLimit = 200;
inline constexpr std::uint32_t kMaxLimit = 1000;
inline constexpr std::size_t kCandidateCap = 50'000;
inline constexpr std::size_t kMinFolderGroup = 5;
inline constexpr std::int32_t kFolderBonus = 10;
inline constexpr auto kRerunDelay = std::chrono::milliseconds(400);

inline constexpr const char* kTooShort =
    "Please use at least 2 letters per word (a single character is fine in Greek, Chinese, "
    "emoji and other scripts).";
inline constexpr const char* kNotInRoom = "You are not in that room.";

// The command's limit: 1 to 1000 as given, 0 means 200, more means 1000.
std::uint32_t effective_limit(std::uint32_t limit);

// Whether a word that must occur is a single pure-ASCII character.
bool too_short(const pt_proto::search::Query& query);

// One file's score: per term 60 for the whole name, 30 for the start of the
// name or of one of its words, 18 inside the name, 6 inside the path; minus
// one per full 40 bytes of the name and one per path component.
std::int32_t score(const pt_proto::search::Query& query, std::string_view name,
                   std::string_view path, std::size_t depth);

// The whole search of the room, as the one answer event; a hit is marked
// `have` when `queued` holds it. Reads Core.state, Core.shares.records,
// Core.shares.index and presence, one lock at a time; changes nothing.
// Blocking: run it on the blocking pool.
api::Event::SearchResults search_blocking(Core& core, std::uint64_t id, const api::RoomId& room,
                                          std::string_view query, std::uint32_t limit,
                                          const QueuedFiles& queued);

// Command::Search: makes it the room's open search, runs it and emits the
// answer unless a newer search of the room or a cancel came meanwhile.
boost::asio::awaitable<void> search_command(std::shared_ptr<Core> core, std::uint64_t id,
                                            api::RoomId room, std::string query,
                                            std::uint32_t limit, QueuedFiles queued);
// Command::CancelSearch: forgets the open search with this id.
void search_cancel(Core& core, std::uint64_t id);

// One pass over the open searches, one after another, each answered only
// while it is still open.
boost::asio::awaitable<void> rerun_open_searches(std::shared_ptr<Core> core, QueuedFiles queued);
// The re-run task: on every re-run signal, 400 ms later, one pass; ends with
// the shutdown.
boost::asio::awaitable<void> rerun_task(std::shared_ptr<Core> core, QueuedFiles queued);

}  // namespace pt_node::shares::roomsearch
