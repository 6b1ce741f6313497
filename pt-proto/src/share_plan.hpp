// Where downloaded files go: plan_destinations turns a share's name and its
// file list into relative destination paths that are safe on the local
// file system, unique within each folder even where letter case is ignored,
// and at most 179 bytes long so they fit under any download folder.
//
// Pure and deterministic: the same share name and list always give the same
// plan. Callers plan the whole list and read the entries they selected, so a
// file's destination does not depend on the selection.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "share.hpp"

namespace pt_proto::share {

// Byte budget of a planned path: root, folders and file name with one
// separator byte between each.
inline constexpr std::size_t kPathBudget = 179;
// Byte limit of the planned root folder.
inline constexpr std::size_t kMaxRootBytes = 64;

// An entry that cannot be fitted within the path budget.
struct PlanError {
    bool operator==(const PlanError&) const = default;
};

// The planned root, then one name per folder level, the file name last.
using PlannedPath = std::vector<std::string>;
using Planned = std::expected<PlannedPath, PlanError>;

// One result per entry, in the order given. Entries are those of a valid
// file list; names that collide by case key are renumbered "name (1).ext",
// and over-long file names are shortened with a hash tag. Never fails as a
// whole.
std::vector<Planned> plan_destinations(std::string_view share_name,
                                       std::span<const ManifestEntry> entries);

// The folder name for a share: safe_filename of the name, shortened to at
// most 64 bytes with a tag from the hash of the name; "share" at worst.
std::string safe_root_name(std::string_view share_name);

// The name cut to at most `budget` bytes: the stem cut at a cluster boundary,
// "~" and four hex digits of `hash` (and "-n" when `counter` > 0), then the
// extension of up to 17 bytes. Nothing when no such name fits.
std::optional<std::string> shorten_to(std::string_view name, std::size_t budget, const Hash32& hash,
                                      std::uint32_t counter);

// The case key: NFC, full upper case, then full lower case, so Straße and
// STRASSE, or é and e with U+0301, collide.
std::string lower(std::string_view name);

}  // namespace pt_proto::share
