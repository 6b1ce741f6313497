// The node's own share records (shares.v2.json) and the per-file stamps of
// an own share (its ".local" file).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace pt_node::store {

// A share's effective id; names its files in the `shares` folder.
using ShareId = std::array<std::uint8_t, 16>;

struct ShareRec {
    ShareId id{};
    std::array<std::uint8_t, 16> room{};
    std::array<std::uint8_t, 32> from{};  // the sharer's key
    std::string from_nick;
    std::string name;
    std::uint32_t count = 0;                       // entries in the file list
    std::uint64_t total_size = 0;                  // bytes of all files
    std::array<std::uint8_t, 32> manifest_root{};  // BLAKE3 of the encoded file list
    std::uint64_t manifest_size = 0;
    bool mine = false;
    std::optional<std::filesystem::path> root_dir;  // own shares: the shared folder
    std::array<std::uint8_t, 16> raw{};             // the id as announced in the share set
    bool searchable = true;
    std::uint64_t first_seen_ms = 0;
    bool operator==(const ShareRec&) const = default;
};

// Size and modification time of one shared file when the share was made,
// in file-list order; the serving side compares them to tell a changed file.
struct FileStamp {
    std::uint64_t size = 0;
    std::uint64_t mtime_secs = 0;
    std::uint32_t mtime_nanos = 0;
    bool operator==(const FileStamp&) const = default;
};

}  // namespace pt_node::store
