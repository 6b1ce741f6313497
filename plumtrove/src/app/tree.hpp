#pragma once

// The tick-box file tree behind the share picker (local folders) and the
// share browser (a room-mate's file list). Pure operations on tree::Tree;
// only read_dir_rows, local and expand touch the file system, and nothing
// here knows the screen.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/panels.hpp"

namespace plumtrove::tree {

inline constexpr std::uint32_t kNoParent = UINT32_MAX;
// Listings stop here; the tree then carries `truncated`.
inline constexpr std::size_t kMaxListed = 5000;
// File lists with at least this many nodes open with only the top level
// expanded.
inline constexpr std::size_t kExpandAllBelow = 100;
inline constexpr std::size_t kMaxComponents = 40;
inline constexpr std::size_t kMaxFilterClusters = 60;

enum class TickState : std::uint8_t { None = 0, Partial = 1, All = 2, Unavailable = 3 };

struct Listing {
    std::vector<Node> nodes = {};
    bool truncated = false;
};

// Opens a folder for listing: a descriptor, or -1 with errno set. A seam
// for tests; the real one is open(O_DIRECTORY).
using DirOpener = std::function<int(const std::filesystem::path&)>;

// The entries of one local folder as nodes (depth and parent as given, `end`
// left 0), folders first, each group by the lower-cased name. Dot-files,
// FIFOs, sockets and devices are left out; symbolic links are listed as
// links and never followed. At most 5,000 entries are looked at. A folder
// that cannot be opened gives nothing.
Listing read_dir_rows(const std::filesystem::path& folder, std::uint16_t depth,
                      std::uint32_t parent);
Listing read_dir_rows(const std::filesystem::path& folder, std::uint16_t depth,
                      std::uint32_t parent, const DirOpener& open_dir);

// A shown name: the first 10,264 characters, made display-safe at 255
// clusters; "_" when nothing is left.
std::string clean_name(std::string_view name);

// The top level of a local folder; the roots of the system ("/").
Tree local(const std::filesystem::path& folder);
Tree local(const std::filesystem::path& folder, const DirOpener& open_dir);
Tree local_roots();
// A share's file list; rows without a path, deeper than 40 components or
// repeating a cleaned file path are counted in `skipped`.
Tree from_manifest(const std::vector<pt_node::api::ManifestRow>& rows);

void rebuild_visible(Tree& t);
void set_filter(Tree& t, std::string filter);
void ensure_visible(Tree& t, std::size_t rows);
void move_cursor(Tree& t, long long delta);
// The node under the cursor, if any.
std::optional<std::uint32_t> current(const Tree& t);

void expand(Tree& t);
void expand(Tree& t, const DirOpener& open_dir);
void collapse(Tree& t);
void toggle_expand(Tree& t);

bool has_picked_ancestor(const Tree& t, std::uint32_t i);
TickState state(const Tree& t, std::uint32_t i);
// Ticks or unticks the row under the cursor; false when nothing changed.
bool toggle_current(Tree& t);
void select_all(Tree& t);
void invert(Tree& t);
void select_none(Tree& t);
void apply_selection(Tree& t, const std::set<std::uint32_t>& entries);

std::vector<std::filesystem::path> selected_paths(const Tree& t);
std::vector<std::pair<std::uint32_t, std::uint64_t>> selected_with_sizes(const Tree& t);
std::string path_of(const Tree& t, std::uint32_t i);

// The share picker goes one folder up (or to the roots from "/"): the
// tree, title and folder of the view are replaced. False, with nothing
// changed, when the roots are already listed.
bool go_up(TreeView& view, std::string_view room_name);
bool go_up(TreeView& view, std::string_view room_name, const DirOpener& open_dir);

}  // namespace plumtrove::tree
