/*
 * Turns a share's name and file list into unique, length-limited destination paths.
 * plan_destinations sorts the entries by path and feeds them one at a time to a single Planner,
 * whose tables carry the names already handed out, so the order of calls decides which entry keeps
 * its plain name. Each path level is cleaned by safe_filename, renumbered if its case key is
 * taken, and recorded before later names are chosen. Folders below the root are not shortened;
 * they use up the budget, and a file name that no longer fits goes through shorten_to or fails
 * alone.
 */
#include "share_plan.hpp"

#include <algorithm>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include "blake3.hpp"
#include "codec.hpp"
#include "grapheme.hpp"
#include "names.hpp"
#include "transform.hpp"
#include "utf8.hpp"

namespace pt_proto::share {

namespace {

// Counts the dot, so at most 16 bytes may follow it; a longer ending is treated as part of the
// stem.
constexpr std::size_t kMaxExtensionBytes = 17;
constexpr std::uint32_t kCounterMax = UINT32_MAX;

// Stops at the maximum instead of wrapping to 0, which would offer used numbers again.
std::uint32_t bump(std::uint32_t& counter) {
    if (counter < kCounterMax)
        ++counter;
    return counter;
}

// Two hash bytes give four hex digits: "~0a1b" takes 5 bytes at counter 0, "~0a1b-12" takes 8.
std::string tag_of(const Hash32& hash, std::uint32_t counter) {
    std::string t = "~" + pt_base::hex_encode(ByteView(hash.data(), 2));
    if (counter > 0) {
        t += '-';
        t += std::to_string(counter);
    }
    return t;
}

// Characters a cut stem must not end with: they would leave a dangling
// space, dot or joiner before the tag.
bool trailing_junk(char32_t c) {
    return c == U' ' || c == U'.' || c == 0x200C || c == 0x200D || c == 0xFE0E || c == 0xFE0F;
}

// The tables of one planning run.
class Planner {
  public:
    explicit Planner(std::string_view share_name)
        : root_(safe_root_name(share_name)), root_key_(lower(root_)) {}

    // An error return leaves the folders named so far in the tables, so later entries below the
    // same folders get the same names.
    Planned plan(const ManifestEntry& e) {
        PlannedPath path{root_};
        std::string parent = root_key_;
        // Includes the separator that follows: a 5-byte root gives 6, and a 4-byte folder after it
        // gives 11.
        std::size_t used = root_.size() + 1;
        std::string source;
        for (std::size_t i = 0; i + 1 < e.path.size(); ++i) {
            if (i != 0)
                source += '/';
            source += e.path[i];
            // Looked up by the original folder path, so files of one source folder stay together,
            // while "Docs" and "docs" are separate folders and the later one becomes "docs (1)".
            auto found = folders_.find(source);
            if (found == folders_.end()) {
                auto [name, key] = unique_name(parent, names::safe_filename(e.path[i]), false);
                // Must come before the next line, which moves the key away.
                used_names_[parent].insert(key);
                found = folders_.emplace(source, Folder{std::move(name), std::move(key)}).first;
            }
            path.push_back(found->second.name);
            parent += '/';
            parent += found->second.key;
            used += found->second.name.size() + 1;
        }
        // The file name needs at least one byte; this check also keeps the subtraction for `room`
        // from wrapping.
        if (used + 1 > kPathBudget)
            return std::unexpected(PlanError{});
        const std::string c = names::safe_filename(e.path.back());
        auto [name, key] = unique_name(parent, c, true);
        const std::size_t room = kPathBudget - used;
        if (name.size() > room) {
            // The tag and its counter take the place of the renumbering.
            const std::string k = lower(c);
            // Entries share a counter only when folder, case key and the two hash bytes shown in
            // the tag agree. It stays in the table, so the next such entry resumes where this one
            // stopped.
            std::string counter_key = parent;
            counter_key += '\0';
            counter_key += k;
            counter_key += '\0';
            counter_key += static_cast<char>(e.hash[0]);
            counter_key += static_cast<char>(e.hash[1]);
            std::uint32_t& counter = shorten_counters_[counter_key];
            auto& set = used_names_[parent];
            while (true) {
                if (counter == kCounterMax)
                    return std::unexpected(PlanError{});
                auto s = shorten_to(c, room, e.hash, counter);
                if (!s)
                    return std::unexpected(PlanError{});
                // Advances even if the name proves taken, so the next round tries a new tag. The
                // first try used 0 and carries no number.
                bump(counter);
                std::string sk = lower(*s);
                if (!set.contains(sk)) {
                    name = std::move(*s);
                    key = std::move(sk);
                    break;
                }
            }
        }
        used_names_[parent].insert(key);
        path.push_back(std::move(name));
        return path;
    }

  private:
    struct Folder {
        std::string name;
        std::string key;
    };

    // `c` or, when its case key is taken in the folder, the first free
    // "c (n)" (for files "stem (n).ext"); with its case key.
    std::pair<std::string, std::string> unique_name(const std::string& parent, const std::string& c,
                                                    bool is_file) {
        std::string k = lower(c);
        auto& set = used_names_[parent];
        if (!set.contains(k))
            return {c, std::move(k)};
        std::string counter_key = parent;
        counter_key += '\0';
        counter_key += k;
        // Kept per folder and case key, so a later collision does not retry the numbers from 1.
        std::uint32_t& counter = renumber_counters_[counter_key];
        const std::size_t dot = c.rfind('.');
        // "a.txt" becomes "a (1).txt", but a folder "v1.2" becomes "v1.2 (1)" and a file ".env"
        // becomes ".env (1)".
        const bool split = is_file && dot != std::string::npos && dot > 0;
        while (true) {
            const std::uint32_t before = counter;
            const std::string n = std::to_string(bump(counter));
            std::string candidate =
                split ? c.substr(0, dot) + " (" + n + ")" + c.substr(dot) : c + " (" + n + ")";
            // A numbered name can be taken too, say by a file really called "a (1).txt", so it is
            // checked like the plain one.
            std::string ck = lower(candidate);
            // A saturated counter gives the same candidate forever: take it
            // rather than loop (four billion names in one folder).
            if (!set.contains(ck) || before == counter)
                return {std::move(candidate), std::move(ck)};
        }
    }

    // Must stay declared before root_key_, which the constructor computes from it.
    std::string root_;
    std::string root_key_;
    std::unordered_map<std::string, Folder> folders_;
    // Case keys in use per parent, files and folders together, so a file cannot take a folder's
    // name.
    std::unordered_map<std::string, std::unordered_set<std::string>> used_names_;
    std::unordered_map<std::string, std::uint32_t> renumber_counters_;
    std::unordered_map<std::string, std::uint32_t> shorten_counters_;
};

}  // namespace

std::string lower(std::string_view name) {
    if (pt_text::is_ascii(name))
        return pt_text::to_lower(name);
    return pt_text::to_lower(pt_text::to_upper(pt_text::nfc(name)));
}

std::optional<std::string> shorten_to(std::string_view name, std::size_t budget, const Hash32& hash,
                                      std::uint32_t counter) {
    std::string_view stem = name, ext;
    const std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos && dot > 0 && name.size() - dot <= kMaxExtensionBytes) {
        stem = name.substr(0, dot);
        ext = name.substr(dot);
    }
    const std::string tag = tag_of(hash, counter);
    if (budget < ext.size() + tag.size())
        return std::nullopt;
    // With a budget of 20, ".txt" and "~0a1b", the stem gets 20 - 4 - 5 = 11 bytes.
    std::size_t room = budget - ext.size() - tag.size();
    // safe_filename may lengthen the joined name. The second attempt takes the excess off the
    // stem: 3 bytes over with room 11 leaves 8.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (room == 0 || stem.empty())
            return std::nullopt;
        std::size_t cut = 0;
        // Adds whole clusters while they fit; if even the first is larger than `room`, cut stays 0
        // and no name is possible.
        for (std::size_t end = 0; end < stem.size();) {
            std::size_t next = pt_text::next_grapheme_end(stem, end);
            if (next > room)
                break;
            cut = end = next;
        }
        if (cut == 0)
            return std::nullopt;
        std::string_view head = stem.substr(0, cut);
        while (!head.empty()) {
            auto last = pt_text::decode_before(head, head.size());
            if (!trailing_junk(last.cp))
                break;
            head.remove_suffix(last.len);
        }
        if (head.empty())
            return std::nullopt;
        std::string joined(head);
        joined += tag;
        joined += ext;
        std::string candidate = names::safe_filename(joined);
        if (candidate.size() <= budget)
            return candidate;
        const std::size_t excess = candidate.size() - budget;
        room = room > excess ? room - excess : 0;
    }
    return std::nullopt;
}

std::string safe_root_name(std::string_view share_name) {
    std::string c = names::safe_filename(share_name);
    if (c.size() <= kMaxRootBytes)
        return c;
    // Hashes the name as given, so long names that become equal once cleaned can still get
    // different tags.
    const pt_hash::Hash h = pt_hash::hash(share_name);
    if (auto s = shorten_to(c, kMaxRootBytes, h, 0))
        return *s;
    return "share";
}

std::vector<Planned> plan_destinations(std::string_view share_name,
                                       std::span<const ManifestEntry> entries) {
    std::vector<std::size_t> order(entries.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Stable by the index tie-break; std::sort needs no temporary buffer.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (path_less(entries[a].path, entries[b].path))
            return true;
        if (path_less(entries[b].path, entries[a].path))
            return false;
        return a < b;
    });
    // Results go back under the original index although planning runs in sorted order; a skipped
    // entry keeps this initial error.
    std::vector<Planned> out(entries.size(), std::unexpected(PlanError{}));
    Planner planner(share_name);
    for (std::size_t i : order) {
        if (entries[i].path.empty())
            continue;  // not a valid entry: nothing to name
        out[i] = planner.plan(entries[i]);
    }
    return out;
}

}  // namespace pt_proto::share
