/*
 * Builds and drives the tree shown both for picking local files to share and for choosing files
 * from a received manifest. Nodes lie in one flat list, each folder directly followed by its whole
 * subtree, and a node's `end` is the index just past that subtree; the walks, sums and inserts
 * here rely on this. Local folders are read from disk when first opened, while manifest trees are
 * built complete. After a change to nodes, filter or open folders, rebuild_visible must run,
 * because the cursor counts visible rows and not nodes. In a local tree a tick marks a path; in a
 * manifest tree, folders hold counts of ticked files.
 */
#include "app/tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <tuple>

#include "names.hpp"
#include "search.hpp"
#include "text/safe.hpp"
#include "transform.hpp"
#include "utf8.hpp"

namespace plumtrove::tree {

namespace {

constexpr std::size_t kNameChars = 10264;
// A browsed name in its visible form may be longer than any local name.
constexpr std::size_t kNameClusters = pt_node::api::kRowNameClusters;
constexpr std::size_t kTitleClusters = 120;

// The room left is tested before adding, so the sum itself can't wrap: UINT64_MAX - 1 plus 5 gives
// UINT64_MAX.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}
std::uint32_t sat_add32(std::uint32_t a, std::uint32_t b) {
    return a > UINT32_MAX - b ? UINT32_MAX : a + b;
}
std::uint16_t child_depth(std::uint16_t d) {
    return d == UINT16_MAX ? d : static_cast<std::uint16_t>(d + 1);
}

// The first `n` code points of valid UTF-8.
std::string_view first_chars(std::string_view s, std::size_t n) {
    // Bytes of the form 10xxxxxx continue a code point and are not counted. For "éa" with n = 1
    // the cut falls at byte 2, before the a, so no character is split.
    std::size_t seen = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (seen == n)
                return s.substr(0, i);
            ++seen;
        }
    }
    return s;
}

// O_DIRECTORY makes the open fail on anything but a folder, and failure comes back as a negative
// descriptor.
int open_folder(const std::filesystem::path& p) {
    return ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool is_file_node(const Node& n) {
    return !n.is_dir && !n.have && !n.link;
}

// Folder counters become the saturating sums over their direct children.
// Folder `i`'s counters as the sums of its direct children's.
void sum_children(Tree& t, std::size_t i) {
    Node& n = t.nodes[i];
    std::uint32_t ticked = 0;
    std::uint64_t bytes = 0;
    // Starts at the first child and jumps by `end` from sibling to sibling. If the folder holds a
    // subfolder at 1 with end 4 and a file at 4, only 1 and 4 are added, so grandchildren are not
    // counted twice.
    for (std::uint32_t c = static_cast<std::uint32_t>(i) + 1; c < n.end; c = t.nodes[c].end) {
        ticked = sat_add32(ticked, t.nodes[c].ticked);
        bytes = sat_add(bytes, t.nodes[c].ticked_bytes);
    }
    n.ticked = ticked;
    n.ticked_bytes = bytes;
}

// Runs backwards because a subfolder lies after its parent and must have its sums ready before the
// parent adds them.
void roll_up(Tree& t) {
    for (std::size_t i = t.nodes.size(); i-- > 0;)
        if (t.nodes[i].is_dir)
            sum_children(t, i);
}

// The files `a`, `i` and `n` act on: the rows' files under a filter, else
// every file.
std::vector<std::uint32_t> bulk_targets(const Tree& t) {
    std::vector<std::uint32_t> out;
    if (!t.filter.empty()) {
        for (std::uint32_t i : t.visible)
            if (is_file_node(t.nodes[i]))
                out.push_back(i);
    } else {
        for (std::uint32_t i = 0; i < t.nodes.size(); ++i)
            if (is_file_node(t.nodes[i]))
                out.push_back(i);
    }
    return out;
}

void set_tick(Node& n, bool on) {
    n.ticked = on ? 1 : 0;
    n.ticked_bytes = on ? n.size : 0;
}

// Right only while no node has children in the list: each then ends just after itself.
void finish_top_level(Tree& t) {
    for (std::uint32_t i = 0; i < t.nodes.size(); ++i)
        t.nodes[i].end = i + 1;
}

std::string picker_title(std::string_view room, const std::filesystem::path& folder) {
    return "Pick what to share with #" + std::string(room) + " - in " +
           safe::safe(folder.string(), kTitleClusters);
}

}  // namespace

// The cut by code points bounds the work of the cleaning, which then cuts by clusters. A name that
// cleans away to nothing becomes "_", so no row is blank.
std::string clean_name(std::string_view name) {
    std::string out = pt_proto::names::display_safe(first_chars(name, kNameChars), kNameClusters);
    return out.empty() ? std::string("_") : out;
}

Listing read_dir_rows(const std::filesystem::path& folder, std::uint16_t depth,
                      std::uint32_t parent) {
    return read_dir_rows(folder, depth, parent, open_folder);
}

// A folder that can't be opened gives an empty listing, the same as an empty folder. The nodes
// come back without a usable `end`; the caller sets it once it knows where they will stand.
Listing read_dir_rows(const std::filesystem::path& folder, std::uint16_t depth,
                      std::uint32_t parent, const DirOpener& open_dir) {
    Listing out;
    int fd = open_dir(folder);
    if (fd < 0)
        return out;
    DIR* dir = ::fdopendir(fd);
    // fdopendir takes over the descriptor only when it succeeds, so on failure it is closed here.
    // Otherwise closedir closes it.
    if (dir == nullptr) {
        ::close(fd);
        return out;
    }
    // (is a file, lower-cased name) beside each node, for the sort.
    std::vector<std::pair<std::pair<bool, std::string>, Node>> found;
    std::size_t counted = 0;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(dir);
        // A read error ends the loop just as the end of the folder does, and the rows found so far
        // are kept.
        if (e == nullptr)
            break;
        const std::string_view raw = e->d_name;
        if (raw == "." || raw == "..")
            continue;
        // The limit counts entries read, hidden and special ones included, so even a huge folder
        // of dot files stops here. The flag is set only when one more entry exists: a folder of
        // exactly kMaxListed is not truncated.
        if (counted == kMaxListed) {
            out.truncated = true;
            break;
        }
        ++counted;
        std::string name = pt_text::utf8_lossy(raw);
        if (name.starts_with('.'))
            continue;
        struct stat st {};
        // The entry itself, never what a link points at.
        const bool have_meta = ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
        Node n;
        // If the entry can't be examined, the type given by readdir decides instead and the size
        // stays 0. An entry whose type is unknown there as well is left out.
        if (have_meta) {
            if (S_ISLNK(st.st_mode)) {
                n.link = true;
            } else if (S_ISDIR(st.st_mode)) {
                n.is_dir = true;
            } else if (S_ISREG(st.st_mode)) {
                n.size = static_cast<std::uint64_t>(st.st_size);
            } else {
                continue;  // FIFOs, sockets, devices
            }
        } else if (e->d_type == DT_LNK) {
            n.link = true;
        } else if (e->d_type == DT_DIR) {
            n.is_dir = true;
        } else if (e->d_type != DT_REG) {
            continue;
        }
        n.name = clean_name(name);
        // The path keeps the raw bytes, because the shown name may have been altered by cleaning
        // and would then not open the file.
        n.path = folder / std::string(raw);
        n.parent = parent;
        n.depth = depth;
        n.files = n.is_dir ? 0 : 1;
        // An unloaded folder is what tells expand to read it on first opening.
        n.loaded = !n.is_dir;
        found.emplace_back(std::pair{!n.is_dir, pt_text::to_lower(name)}, std::move(n));
    }
    ::closedir(dir);
    // False sorts before true, so folders come first, then names without regard to case. Names
    // that differ only in case keep the order in which they were read.
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    out.nodes.reserve(found.size());
    for (auto& f : found)
        out.nodes.push_back(std::move(f.second));
    return out;
}

Tree local(const std::filesystem::path& folder) {
    return local(folder, open_folder);
}

Tree local(const std::filesystem::path& folder, const DirOpener& open_dir) {
    Tree t;
    Listing l = read_dir_rows(folder, 0, kNoParent, open_dir);
    t.nodes = std::move(l.nodes);
    finish_top_level(t);
    t.local = true;
    t.truncated = l.truncated;
    rebuild_visible(t);
    return t;
}

// Gives the single row "/", or an empty tree if it can't be examined.
Tree local_roots() {
    Tree t;
    struct stat st {};
    if (::stat("/", &st) == 0) {
        Node n;
        n.name = "/";
        n.path = std::filesystem::path("/");
        n.is_dir = true;
        t.nodes.push_back(std::move(n));
    }
    finish_top_level(t);
    t.local = true;
    rebuild_visible(t);
    return t;
}

namespace {

// One node of the tree built from path components. Children are indexes into the shared vector and
// not pointers, so they stay valid when it grows.
struct TrieNode {
    std::string name;
    std::uint64_t size = 0;
    std::uint32_t entry = 0;
    bool have = false;
    bool is_dir = false;
    // The key puts folders first, then sorts without case. The exact name comes last so that "A"
    // and "a" remain two entries, and a file and a folder of the same name can stand side by side.
    std::map<std::tuple<bool, std::string, std::string>, std::size_t> children;
};

// Appends the node, then its children by recursion, which yields the flat order the rest relies
// on. The depth of recursion is bounded by the component limit in from_manifest.
void emit(Tree& t, const std::vector<TrieNode>& trie, std::size_t at, std::uint16_t depth,
          std::uint32_t parent) {
    const TrieNode& tn = trie[at];
    const auto me = static_cast<std::uint32_t>(t.nodes.size());
    Node n;
    n.name = tn.name;
    n.size = tn.size;
    n.is_dir = tn.is_dir;
    n.have = tn.have;
    n.loaded = true;
    n.parent = parent;
    n.depth = depth;
    if (!tn.is_dir) {
        n.entry = tn.entry;
        n.files = 1;
        // Files already held count in size and files but not in what can be wanted. A folder with
        // files of 3 and 5 bytes, the latter held, gets size 8, want_bytes 3, files 2, wanted 1.
        n.wanted = tn.have ? 0 : 1;
        n.want_bytes = tn.have ? 0 : tn.size;
    }
    n.end = me + 1;
    t.nodes.push_back(std::move(n));
    for (const auto& [key, child] : tn.children) {
        const auto c = static_cast<std::uint32_t>(t.nodes.size());
        emit(t, trie, child, child_depth(depth), me);
        // Looked up by index after the recursive call, because appending nodes may have moved the
        // list and a reference taken earlier would dangle.
        Node& self = t.nodes[me];
        const Node& cn = t.nodes[c];
        self.size = sat_add(self.size, cn.size);
        self.want_bytes = sat_add(self.want_bytes, cn.want_bytes);
        self.files = sat_add32(self.files, cn.files);
        self.wanted = sat_add32(self.wanted, cn.wanted);
    }
    t.nodes[me].end = static_cast<std::uint32_t>(t.nodes.size());
}

}  // namespace

// Paths are first merged into a tree of names, then written out in sorted order, so rows may
// arrive in any order. Rows that can't be placed are counted in `skipped`.
Tree from_manifest(const std::vector<pt_node::api::ManifestRow>& rows) {
    Tree t;
    std::vector<TrieNode> trie(1);
    trie[0].is_dir = true;
    for (const auto& row : rows) {
        if (row.path.empty() || row.path.size() > kMaxComponents) {
            ++t.skipped;
            continue;
        }
        std::size_t at = 0;
        bool kept = true;
        for (std::size_t c = 0; c < row.path.size(); ++c) {
            const bool last = c + 1 == row.path.size();
            // Names are compared after cleaning, so two paths that look the same on screen count
            // as the same.
            std::string name = clean_name(row.path[c]);
            std::tuple<bool, std::string, std::string> key{last, pt_text::to_lower(name), name};
            auto found = trie[at].children.find(key);
            if (found != trie[at].children.end()) {
                // The first row with a path wins. Nothing has been added for the repeated one,
                // since every folder above an existing file exists too, so no empty folder is left
                // behind.
                if (last) {
                    kept = false;  // the same file path twice
                    break;
                }
                at = found->second;
                continue;
            }
            TrieNode tn;
            tn.name = std::move(name);
            tn.is_dir = !last;
            if (last) {
                tn.size = row.size;
                tn.entry = row.index;
                tn.have = row.have;
            }
            const std::size_t idx = trie.size();
            // The index is taken before the append, and the parent is reached through `trie[at]`
            // only afterwards, as the append may move every node.
            trie.push_back(std::move(tn));
            trie[at].children.emplace(std::move(key), idx);
            at = idx;
        }
        if (!kept)
            ++t.skipped;
    }
    // Node 0 is a nameless root that only holds the top level and gets no row of its own.
    for (const auto& [key, child] : trie[0].children)
        emit(t, trie, child, 0, kNoParent);
    // A small tree opens fully; a larger one shows only its top level opened.
    const bool all = t.nodes.size() < kExpandAllBelow;
    for (Node& n : t.nodes)
        if (n.is_dir && (all || n.depth == 0))
            n.expanded = true;
    t.local = false;
    rebuild_visible(t);
    return t;
}

std::optional<std::uint32_t> current(const Tree& t) {
    if (t.cursor < t.visible.size())
        return t.visible[t.cursor];
    return std::nullopt;
}

// Remembers the node under the cursor by its index and looks it up in the new rows. This works
// only if that node has not moved, which holds for expand, as it inserts after the current node.
void rebuild_visible(Tree& t) {
    const std::optional<std::uint32_t> remembered = current(t);
    t.visible.clear();
    const auto count = static_cast<std::uint32_t>(t.nodes.size());
    if (t.filter.empty()) {
        for (std::uint32_t i = 0; i < count;) {
            t.visible.push_back(i);
            const Node& n = t.nodes[i];
            // A closed folder is passed over by jumping to its end. The max guarantees a step
            // forward even if `end` is not beyond i.
            i = (n.is_dir && !n.expanded) ? std::max(n.end, i + 1) : i + 1;
        }
    } else {
        const std::string key = pt_proto::search::fold(t.filter);
        std::vector<char> matches(count, 0);
        if (!key.empty()) {
            // Folded names are kept between keystrokes and made anew when the number of nodes
            // differs. Code that changes names without changing the count must clear the cache
            // itself.
            if (t.fold_cache.size() != count) {
                t.fold_cache.clear();
                t.fold_cache.reserve(count);
                for (const Node& n : t.nodes)
                    t.fold_cache.push_back(pt_proto::search::fold(n.name));
            }
            for (std::uint32_t i = 0; i < count; ++i)
                matches[i] = t.fold_cache[i].find(key) != std::string::npos;
        } else {
            // A filter that folds to nothing would match every name, so it is searched as typed,
            // apart from case.
            const std::string lower = pt_text::to_lower(t.filter);
            for (std::uint32_t i = 0; i < count; ++i)
                matches[i] = pt_text::to_lower(t.nodes[i].name).find(lower) != std::string::npos;
        }
        // A match also shows the folders above it. Going backwards carries the mark from child to
        // parent to grandparent in one pass, since parents have the lower index.
        std::vector<char> shown = matches;
        for (std::uint32_t i = count; i-- > 0;)
            if (shown[i] && t.nodes[i].parent != kNoParent && t.nodes[i].parent < count)
                shown[t.nodes[i].parent] = 1;
        // Inside a matching folder everything shows, up to this end.
        std::uint32_t inside_until = 0;
        // Under a filter the open or closed state is ignored. A matching folder at 2 with end 6
        // shows rows 2 to 5, whether or not they match themselves.
        for (std::uint32_t i = 0; i < count; ++i) {
            if (shown[i] || i < inside_until)
                t.visible.push_back(i);
            if (matches[i] && t.nodes[i].is_dir)
                inside_until = std::max(inside_until, t.nodes[i].end);
        }
    }
    if (remembered) {
        auto it = std::find(t.visible.begin(), t.visible.end(), *remembered);
        if (it != t.visible.end()) {
            t.cursor = static_cast<std::size_t>(it - t.visible.begin());
            return;
        }
    }
    // The remembered row is gone, so the cursor keeps its position, pulled back to the last row if
    // need be.
    t.cursor = t.visible.empty() ? 0 : std::min(t.cursor, t.visible.size() - 1);
}

void set_filter(Tree& t, std::string filter) {
    t.filter = std::move(filter);
    rebuild_visible(t);
}

// Scrolls just far enough: with 10 rows, scroll 0 and the cursor on 12, scroll becomes 3 and rows
// 3 to 12 show. The last step pulls the view back after the list has shrunk, so no blank rows
// appear below it.
void ensure_visible(Tree& t, std::size_t rows) {
    if (rows == 0)
        return;
    if (t.cursor < t.scroll)
        t.scroll = t.cursor;
    else if (t.cursor >= t.scroll + rows)
        t.scroll = t.cursor + 1 - rows;
    const std::size_t max_scroll = t.visible.size() > rows ? t.visible.size() - rows : 0;
    t.scroll = std::min(t.scroll, max_scroll);
}

void move_cursor(Tree& t, long long delta) {
    if (t.visible.empty()) {
        t.cursor = 0;
        return;
    }
    // Reckoned in signed numbers, so a step back past the top stops at 0 and does not wrap: cursor
    // 2 with delta -5 gives 0.
    const long long last = static_cast<long long>(t.visible.size()) - 1;
    const long long at = std::clamp(static_cast<long long>(t.cursor) + delta, 0LL, last);
    t.cursor = static_cast<std::size_t>(at);
}

void expand(Tree& t) {
    expand(t, open_folder);
}

void expand(Tree& t, const DirOpener& open_dir) {
    const auto cur = current(t);
    if (!cur || !t.nodes[*cur].is_dir)
        return;
    const std::uint32_t i = *cur;
    // On a folder already open, the key moves down one row, to its first child if it has one.
    if (t.nodes[i].expanded) {
        if (t.cursor + 1 < t.visible.size())
            ++t.cursor;
        return;
    }
    t.nodes[i].expanded = true;
    if (t.local && !t.nodes[i].loaded) {
        // Set before reading, so an empty or unreadable folder is not read again each time it is
        // opened.
        t.nodes[i].loaded = true;
        t.fold_cache.clear();
        if (t.nodes[i].path) {
            Listing l = read_dir_rows(*t.nodes[i].path, child_depth(t.nodes[i].depth), i, open_dir);
            t.truncated = t.truncated || l.truncated;
            // Keeps the node count within what 32-bit indexes can address.
            const std::size_t room = UINT32_MAX - 1 - t.nodes.size();
            if (l.nodes.size() > room)
                l.nodes.resize(room);
            const auto k = static_cast<std::uint32_t>(l.nodes.size());
            if (k > 0) {
                // Makes way for k nodes after i: indexes above i move up by k. With i = 2 and k =
                // 3, a childless folder 2 gets end 6 in place of 3, and so do the folders around
                // it grow, while subtrees that ended at or before 2 stay put.
                for (Node& n : t.nodes) {
                    // Top-level nodes keep their sentinel parent.
                    if (n.parent != kNoParent && n.parent > i)
                        n.parent += k;
                    if (n.end > i)
                        n.end += k;
                }
                // Child c will stand at i + 1 + c, and its end is one more. Setting this after the
                // shift keeps the new nodes from being shifted as well.
                for (std::uint32_t c = 0; c < k; ++c)
                    l.nodes[c].end = i + 1 + c + 1;
                t.nodes.insert(t.nodes.begin() + i + 1, std::make_move_iterator(l.nodes.begin()),
                               std::make_move_iterator(l.nodes.end()));
            }
        }
    }
    rebuild_visible(t);
}

// Closes an open folder, or else moves the cursor to the parent's row. Under a filter closing
// would hide nothing, so there it goes to the parent at once.
void collapse(Tree& t) {
    const auto cur = current(t);
    if (!cur)
        return;
    Node& n = t.nodes[*cur];
    if (n.is_dir && n.expanded && t.filter.empty()) {
        n.expanded = false;
        rebuild_visible(t);
        return;
    }
    if (n.parent == kNoParent)
        return;
    auto it = std::find(t.visible.begin(), t.visible.end(), n.parent);
    if (it != t.visible.end())
        t.cursor = static_cast<std::size_t>(it - t.visible.begin());
}

void toggle_expand(Tree& t) {
    const auto cur = current(t);
    if (!cur || !t.nodes[*cur].is_dir)
        return;
    if (t.nodes[*cur].expanded && t.filter.empty())
        collapse(t);
    else
        expand(t);
}

// Looks only above the node, not at the node itself. The answer means "already included" in a
// local tree; in a manifest tree a folder's count can be nonzero with just one file ticked.
bool has_picked_ancestor(const Tree& t, std::uint32_t i) {
    for (std::uint32_t p = t.nodes[i].parent; p != kNoParent && p < t.nodes.size();
         p = t.nodes[p].parent)
        if (t.nodes[p].ticked != 0)
            return true;
    return false;
}

TickState state(const Tree& t, std::uint32_t i) {
    const Node& n = t.nodes[i];
    if (t.local) {
        if (n.link)
            return TickState::Unavailable;
        if (n.ticked != 0 || has_picked_ancestor(t, i))
            return TickState::All;
        return TickState::None;
    }
    // Nothing left to fetch: the file, or all files below the folder, are already held. Otherwise
    // 2 ticked of 3 wanted is Partial.
    if (n.wanted == 0)
        return TickState::Unavailable;
    if (n.ticked == 0)
        return TickState::None;
    return n.ticked >= n.wanted ? TickState::All : TickState::Partial;
}

// Returns whether anything changed, so false covers an empty tree, links, held files and rows
// already included by a picked folder.
bool toggle_current(Tree& t) {
    const auto cur = current(t);
    if (!cur)
        return false;
    const std::uint32_t i = *cur;
    Node& n = t.nodes[i];
    if (t.local) {
        if (n.link || has_picked_ancestor(t, i))
            return false;
        // Ticks below a newly picked folder are left as they are. selected_paths passes over them,
        // and they count again once the folder is unticked.
        n.ticked = n.ticked == 0 ? 1 : 0;
        return true;
    }
    if (n.wanted == 0)
        return false;
    const std::uint32_t old_ticked = n.ticked;
    const std::uint64_t old_bytes = n.ticked_bytes;
    // A partly ticked folder becomes fully ticked; only a full one is cleared. This is decided
    // before the loop, which overwrites the node's own count.
    const bool on = n.ticked < n.wanted;
    // The range covers the node and all its descendants. Folders take their known totals directly,
    // so nothing below has to be summed again.
    for (std::uint32_t j = i; j < n.end; ++j) {
        Node& d = t.nodes[j];
        if (d.is_dir) {
            d.ticked = on ? d.wanted : 0;
            d.ticked_bytes = on ? d.want_bytes : 0;
        } else if (!d.have && !d.link) {
            set_tick(d, on);
        }
    }
    // Ancestors move by the node's change, each clamped to its range.
    const auto dt = static_cast<long long>(n.ticked) - static_cast<long long>(old_ticked);
    // The byte counts are unsigned and may exceed a signed type, so the direction is kept apart
    // from the size of the change.
    const bool bytes_up = n.ticked_bytes >= old_bytes;
    const std::uint64_t db = bytes_up ? n.ticked_bytes - old_bytes : old_bytes - n.ticked_bytes;
    for (std::uint32_t p = n.parent; p != kNoParent && p < t.nodes.size(); p = t.nodes[p].parent) {
        Node& a = t.nodes[p];
        a.ticked = static_cast<std::uint32_t>(std::clamp(static_cast<long long>(a.ticked) + dt, 0LL,
                                                         static_cast<long long>(UINT32_MAX)));
        a.ticked_bytes = bytes_up ? sat_add(a.ticked_bytes, db)
                                  : (a.ticked_bytes > db ? a.ticked_bytes - db : 0);
    }
    return true;
}

namespace {

// Sets the ticks of the bulk targets with `tick` (old state in, new state
// out), then rolls up. Without a filter the targets are every fetchable file,
// so one backward pass does both: children come after their folder.
template <typename F>
void bulk(Tree& t, F tick) {
    // Files not shown keep their ticks, so folder counts can't be inferred from the rows and are
    // summed again over the whole tree.
    if (!t.filter.empty()) {
        for (std::uint32_t i : bulk_targets(t))
            set_tick(t.nodes[i], tick(t.nodes[i].ticked != 0));
        roll_up(t);
        return;
    }
    for (std::size_t i = t.nodes.size(); i-- > 0;) {
        Node& n = t.nodes[i];
        if (n.is_dir)
            sum_children(t, i);
        else if (is_file_node(n))
            set_tick(n, tick(n.ticked != 0));
    }
}

}  // namespace

// Has no effect in a local tree, where files are picked by path and folders may not have been read
// yet.
void select_all(Tree& t) {
    if (t.local)
        return;
    bulk(t, [](bool) { return true; });
}

void invert(Tree& t) {
    if (t.local)
        return;
    bulk(t, [](bool was) { return !was; });
}

// A local tree is cleared entirely, whatever the filter; in a manifest tree an active filter
// limits this to the files shown.
void select_none(Tree& t) {
    if (t.local) {
        for (Node& n : t.nodes)
            n.ticked = 0;
        return;
    }
    bulk(t, [](bool) { return false; });
}

// Replaces the ticks and does not add to them: wanted files missing from the set are cleared. The
// filter plays no part, and the folder sums follow once all files are set.
void apply_selection(Tree& t, const std::set<std::uint32_t>& entries) {
    for (Node& n : t.nodes)
        if (is_file_node(n))
            set_tick(n, n.entry && entries.contains(*n.entry));
    roll_up(t);
}

// For local trees: a picked folder stands for all it holds, so the walk jumps past its subtree.
// With /a and /a/b both ticked, only /a is returned.
std::vector<std::filesystem::path> selected_paths(const Tree& t) {
    std::vector<std::filesystem::path> out;
    for (std::uint32_t i = 0; i < t.nodes.size();) {
        const Node& n = t.nodes[i];
        if (n.ticked != 0) {
            if (n.path)
                out.push_back(*n.path);
            i = std::max(n.end, i + 1);
        } else {
            ++i;
        }
    }
    return out;
}

// Pairs each ticked file's manifest index with its size. They come in tree order, which need not
// be the order of the manifest rows.
std::vector<std::pair<std::uint32_t, std::uint64_t>> selected_with_sizes(const Tree& t) {
    std::vector<std::pair<std::uint32_t, std::uint64_t>> out;
    for (const Node& n : t.nodes)
        if (!n.is_dir && n.ticked == 1 && n.entry)
            out.emplace_back(*n.entry, n.size);
    return out;
}

// Climbs to the top and joins the names in reverse. They are the cleaned names, so the result is
// for display and need not open the file.
std::string path_of(const Tree& t, std::uint32_t i) {
    std::vector<std::string_view> names;
    for (std::uint32_t p = i; p != kNoParent && p < t.nodes.size(); p = t.nodes[p].parent)
        names.push_back(t.nodes[p].name);
    std::string out;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (!out.empty())
            out += '/';
        out += *it;
    }
    return out;
}

bool go_up(TreeView& view, std::string_view room_name) {
    return go_up(view, room_name, open_folder);
}

// Returns false only when the view is already at the roots, which is marked by having no folder.
// An unreadable parent still becomes the new view, with no rows.
bool go_up(TreeView& view, std::string_view room_name, const DirOpener& open_dir) {
    if (!view.folder)
        return false;
    // A path ending in a slash has an empty last part, and its parent would be the same folder
    // again. So "/a/b/" is first cut to "/a/b", which then leads to "/a".
    std::filesystem::path folder = view.folder->lexically_normal();
    if (folder.has_relative_path() && folder.filename().empty())
        folder = folder.parent_path();
    std::filesystem::path target = folder.parent_path();
    // Covers "/" and a bare relative name such as "docs", neither of which has a folder above it
    // to list.
    if (!folder.has_relative_path() || target == folder || target.empty()) {
        view.tree = local_roots();
        view.title = "Pick what to share with #" + std::string(room_name) + " - drives";
        view.folder.reset();
        return true;
    }
    // The whole tree is replaced, so ticks, filter and cursor of the folder being left are
    // dropped.
    view.tree = local(target, open_dir);
    view.title = picker_title(room_name, target);
    view.folder = target;
    return true;
}

}  // namespace plumtrove::tree
