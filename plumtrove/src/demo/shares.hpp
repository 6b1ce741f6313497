// The demo's share data: the read-only folder scan behind a share preview,
// the made-up file lists of the friends' shares, and the character rule that
// turns share and file names into names a download may be saved under.
// Everything here is pure apart from the scan's reads of the file system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.hpp"

namespace plumtrove::demo {

namespace api = pt_node::api;

// One share being prepared: the timeline advances `done` until it reaches
// `total` and then turns the job into an own share.
struct Job {
    std::filesystem::path path;  // as given to CreateShare
    std::string name;            // the share's name
    api::RoomId room;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
};

// The share part of the demo world. No list is kept sorted: each keeps the
// order its items were added in, except where a command moves an item.
struct ShareState {
    std::vector<api::ShareInfo> shares;  // in the order the client was told of them
    std::map<api::ShareId, std::vector<api::ManifestRow>> manifests;  // file lists by share id
    std::vector<api::QueueEntry> queue;                               // queue order
    std::vector<Job> jobs;
    // "dave-docs" while dave is away; it comes back at the end of the list.
    std::optional<api::ShareInfo> away;
    std::uint64_t queue_counter = 0;  // increased before each use: the first id is 1
    std::uint64_t up_limit = 0;       // bytes per second, 0 = unlimited
    std::uint64_t down_limit = 0;
    std::uint8_t share_counter = 0;  // gives fresh ids to own shares; wraps

    // The file list stored under the id, or nullptr.
    const std::vector<api::ManifestRow>* rows(const api::ShareId& id) const;
};

// Sixteen equal bytes: demo share and room ids are fixed patterns.
api::ShareId share_id(std::uint8_t byte);
api::RoomId room_id(std::uint8_t byte);

namespace shares {

// What sharing a folder would hold.
struct ScanCounts {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    std::uint64_t hidden = 0;  // entries skipped because their name begins with a dot
    std::uint64_t links = 0;   // symbolic links met and not followed
    bool operator==(const ScanCounts&) const = default;
};

// The most directory entries one scan lists, over the whole walk: it bounds
// the pause of the single demo task while a large folder is previewed.
inline constexpr std::uint64_t kScanBudget = 5000;

// Walks the path depth-first without following links. Nothing is opened but
// folders (for listing): a FIFO, socket or device counts as a file of its
// lstat size. Never fails: a missing or unreadable part adds nothing.
ScanCounts scan(const std::filesystem::path& path);

// The "holiday-photos" list: 208 rows, entries 0 to 207, the last row being
// entry 203; five rows are already had.
std::vector<api::ManifestRow> big_manifest();
// n rows "{folder}/track-NN.mp3" of base + i * 31,337 bytes, entries 0..n-1.
std::vector<api::ManifestRow> small_manifest(std::string_view folder, std::uint32_t n,
                                             std::uint64_t base);
api::ManifestRow row(std::uint32_t index, std::vector<std::string> components, std::uint64_t size,
                     bool have);

// Each control character (below U+0020, U+007F to U+009F), each of
// " * / : < > ? \ | and U+202E becomes "_"; everything else stays. Nothing is
// trimmed or shortened. Decides the saved paths the client shows.
std::string safe_name(std::string_view name);

// True when a path component holds a control character or U+202E: the
// download plan counts such rows as renamed.
bool odd_name(std::string_view component);

// The last named component of a path as text (invalid UTF-8 replaced), or
// nothing for an empty path, a root, "." or a path ending in "..".
std::optional<std::string> final_component(const std::filesystem::path& path);

}  // namespace shares
}  // namespace plumtrove::demo
