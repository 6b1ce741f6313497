#include "shares/roomsearch.hpp"

#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "blocking.hpp"
#include "ids.hpp"
#include "names.hpp"
#include "parallel.hpp"
#include "select.hpp"
#include "shares/presence.hpp"
#include "shares/shares_state.hpp"
#include "time.hpp"

namespace pt_node::shares::roomsearch {

namespace {

using core::ShareId;
using pt_proto::PeerKey;
using pt_proto::search::Query;
using Results = api::Event::SearchResults;

bool valid_key(const PeerKey& key) {
    return pt_proto::is_curve_point(key.bytes);
}

std::size_t scalar_count(std::string_view s) {
    return static_cast<std::size_t>(std::count_if(
        s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool pure_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool some_word_starts_with(std::string_view name, std::string_view t) {
    std::size_t at = 0;
    while (at <= name.size()) {
        const std::size_t end = std::min(name.find(' ', at), name.size());
        if (name.substr(at, end - at).starts_with(t))
            return true;
        at = end + 1;
    }
    return false;
}

// Threads scanning the index for one search at most.
constexpr std::size_t kScanThreads = 8;

// A share taking part in a search, and the file list its entries number.
struct Scanned {
    ShareId id{};
    std::shared_ptr<const pt_proto::share::Manifest> manifest;
};

// A kept match, with what grouping and merging need from its file-list
// entry.
struct Cand {
    std::uint32_t share = 0;  // place in the search's scanned shares
    std::uint32_t index = 0;
    std::int32_t score = 0;
    bool listed = false;     // the file list has the entry
    bool in_folder = false;  // two components or more
    // folder_hash, when in_folder: equal for two files of one folder of
    // one share, rarely equal for others.
    std::uint64_t folder = 0;
    std::uint64_t size = 0;
    core::Hash32 hash{};
};

// Text every match holds in its folded path: the longest word or phrase
// that must occur, or an in: folder text (the folder is the path's start);
// empty when the query has none.
std::string_view needle_of(const Query& query) {
    std::string_view best;
    for (const auto& t : query.terms)
        if (t.text.size() > best.size())
            best = t.text;
    for (const auto& w : query.within)
        if (w.size() > best.size())
            best = w;
    return best;
}

// Entries of one share that a scanning thread takes at a time: small
// enough that the threads end together, large enough that taking one costs
// nothing beside it.
constexpr std::uint32_t kSliceEntries = 8192;
// Candidates whose details one thread reads at a time.
constexpr std::size_t kCandBlock = 1024;

// A run of one share's entries, [begin, end), and the ones that match, in
// entry order.
struct Slice {
    std::uint32_t share = 0;  // place in the search's scanned shares
    std::uint32_t begin = 0, end = 0;
    std::vector<std::uint32_t> hits;
};

// Calls fn(0) ... fn(n - 1), each once, on up to kScanThreads threads.
template <typename Fn>
void in_parallel(std::size_t n, Fn&& fn) {
    pt_rt::in_parallel(n, kScanThreads, std::forward<Fn>(fn));
}

// Whether the slice's paths lie in the arena in entry order without
// overlapping, so that a find in the slice's stretch of the arena falls in
// at most one of them.
bool paths_in_order(const index::ShareIdx& s, const Slice& sl) {
    std::uint64_t end = s.entries[sl.begin].path_off;
    for (std::uint32_t i = sl.begin; i < sl.end; ++i) {
        const index::IEntry& e = s.entries[i];
        if (e.path_off < end)
            return false;
        end = std::uint64_t{e.path_off} + e.path_len;
    }
    return end <= s.arena.size();
}

// The first place of `needle` in [p, p + n), or nullptr. With SSE2 it
// looks for the needle's first and last bytes 16 places at a time and
// compares the rest only where both are found, several times faster than
// memmem over the folded paths of an index.
const char* find_text(const char* p, std::size_t n, std::string_view needle) {
    const std::size_t k = needle.size();
    std::size_t i = 0;
#if defined(__SSE2__)
    if (k >= 2 && n >= k) {
        const __m128i first = _mm_set1_epi8(needle.front());
        const __m128i last = _mm_set1_epi8(needle.back());
        for (; i + k - 1 + 16 <= n; i += 16) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + k - 1));
            auto mask = static_cast<unsigned>(_mm_movemask_epi8(
                _mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
            for (; mask != 0; mask &= mask - 1) {
                const auto at = i + static_cast<std::size_t>(__builtin_ctz(mask));
                if (std::memcmp(p + at + 1, needle.data() + 1, k - 2) == 0)
                    return p + at;
            }
        }
    }
#endif
    return static_cast<const char*>(::memmem(p + i, n - i, needle.data(), k));
}

// Notes the slice's entries that match the query.
void find_matches(const Query& query, std::string_view needle, const index::ShareIdx& s,
                  Slice& sl) {
    const auto& entries = s.entries;
    auto test = [&](std::uint32_t i) {
        const index::IEntry& e = entries[i];
        if (query.matches(s.path(e), s.dir(e), s.ext(e), e.size))
            sl.hits.push_back(i);
    };
    if (needle.empty() || !paths_in_order(s, sl)) {
        for (std::uint32_t i = sl.begin; i < sl.end; ++i)
            test(i);
        return;
    }
    // Every match holds the needle in its path: look for it over the
    // slice's stretch of the arena and test only the entries it falls in.
    const char* base = s.arena.data();
    const std::size_t stop =
        std::size_t{entries[sl.end - 1].path_off} + entries[sl.end - 1].path_len;
    std::size_t pos = entries[sl.begin].path_off;
    std::uint32_t at = sl.begin;  // the first entry whose path may still hold a find
    while (at < sl.end && pos < stop) {
        const char* found = find_text(base + pos, stop - pos, needle);
        if (!found)
            break;
        const auto p = static_cast<std::size_t>(found - base);
        while (at < sl.end && entries[at].path_off + entries[at].path_len <= p)
            ++at;
        if (at == sl.end)
            break;
        const index::IEntry& e = entries[at];
        if (p < e.path_off || p + needle.size() > e.path_off + e.path_len) {
            pos = p + 1;  // between two paths or across the end of one
            continue;
        }
        test(at);
        pos = e.path_off + e.path_len;
        ++at;
    }
}

// A hash of the share and the folder components of a path.
std::uint64_t folder_hash(std::uint32_t share, const pt_proto::share::Path& path) {
    std::uint64_t h = 1469598103934665603ull ^ share;
    std::size_t n = 0;
    for (auto part : path) {
        if (++n == path.size())
            break;
        for (char c : part) {
            h ^= static_cast<unsigned char>(c);
            h *= 1099511628211ull;
        }
        h ^= 0x100;  // ends a component
        h *= 1099511628211ull;
    }
    return h;
}

// Whether two paths of at least two components have the same folder.
bool same_folder(const pt_proto::share::Path& a, const pt_proto::share::Path& b) {
    if (a.size() != b.size())
        return false;
    auto x = a.begin();
    auto y = b.begin();
    for (std::size_t i = 0; i + 1 < a.size(); ++i, ++x, ++y)
        if (*x != *y)
            return false;
    return true;
}

// The order of folders as lists of components.
bool folder_less(const pt_proto::share::Path& a, const pt_proto::share::Path& b) {
    auto x = a.begin();
    auto y = b.begin();
    const std::size_t na = a.size() - 1;
    const std::size_t nb = b.size() - 1;
    for (std::size_t i = 0; i < std::min(na, nb); ++i, ++x, ++y)
        if (*x != *y)
            return *x < *y;
    return na < nb;
}

// Fills in the details of a candidate whose share and entry are set.
void fill_candidate(const Query& query, const index::ShareIdx& s, Cand& c) {
    const index::IEntry& e = s.entries[c.index];
    const auto* manifest = s.manifest.get();
    const pt_proto::share::ManifestEntry* me =
        manifest && c.index < manifest->entries.size() ? &manifest->entries[c.index] : nullptr;
    const std::size_t depth = me ? me->path.size() : 0;
    c.score = score(query, s.name_of(e), s.path(e), depth);
    if (!me)
        return;
    c.listed = true;
    c.in_folder = depth >= 2;
    if (c.in_folder)
        c.folder = folder_hash(c.share, me->path);
    c.size = me->size;
    c.hash = me->hash;
}

struct ShareMeta {
    std::string share_name;
    std::string nick;
    PeerKey from;
    bool online = false;
    bool verified = false;
};

// Candidates of one share in one folder, in candidate order.
struct Group {
    std::uint32_t share = 0;
    std::vector<std::uint32_t> members;
};

// One content among the file hits: its best candidate leads.
struct FileHit {
    std::uint32_t lead = 0;             // position in the search's score order
    std::uint32_t first = 0, last = 0;  // its candidates: [first, last) of those by content
    std::int32_t score = 0;
};

// A hit that may be shown: a folder group or a file hit, with its score
// and, once it has passed the cut, its shown path.
struct Pending {
    std::int32_t score = 0;
    const Group* folder = nullptr;  // else `file`
    const FileHit* file = nullptr;
    std::vector<std::string> path = {};  // display-safe components
    std::string order = {};              // `path` joined with "/"
};

// Hits whose shown paths one thread makes at a time.
constexpr std::size_t kPathBlock = 256;

// The first 8 bytes of a content hash, in byte order.
std::uint64_t hash_head(const core::Hash32& h) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i)
        v = v << 8 | h[i];
    return v;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i)
            out += '/';
        out += parts[i];
    }
    return out;
}

api::HitSource source_of(const ShareMeta& meta, const ShareId& share,
                         std::vector<std::uint32_t> entries) {
    api::HitSource s;
    s.nick = meta.nick;
    s.share_name = meta.share_name;
    s.entries = std::move(entries);
    s.share = share;
    s.from = meta.from;
    s.online = meta.online;
    s.verified = meta.verified;
    return s;
}

// Coverage of the room, whatever the query.
api::SearchCoverage coverage_for(Core& core, const api::RoomId& room) {
    api::SearchCoverage cov;
    const auto members = [&] {
        const auto m = core.membership().members(room).value_or(std::vector<PeerKey>{});
        return std::set<PeerKey>(m.begin(), m.end());
    }();
    const auto known = core.shares.records.with([&](std::vector<store::ShareRec>& list) {
        std::vector<store::ShareRec> out;
        for (const auto& r : list) {
            if (r.room != room.bytes)
                continue;
            auto from = store::peer_from_bytes(r.from);
            if (from && members.contains(*from))
                out.push_back(r);
        }
        return out;
    });
    cov.shares = static_cast<std::uint32_t>(known.size());
    std::set<PeerKey> online;
    for (const auto& r : known) {
        auto from = store::peer_from_bytes(r.from);
        if (!from || !valid_key(*from) || online.contains(*from))
            continue;
        if (r.mine || sets::sharer_online(core, room, *from))
            online.insert(*from);
    }
    cov.sharers_online = static_cast<std::uint32_t>(online.size());
    core.shares.index.with([&](index::Index& idx) {
        for (const auto& r : known)
            if (idx.shares.contains(r.id))
                ++cov.searchable_shares;
        for (const auto& [id, s] : idx.shares)
            if (s.room == room)
                cov.files += s.entries.size();
    });
    return cov;
}

}  // namespace

std::uint32_t effective_limit(std::uint32_t limit) {
    if (limit == 0)
        return kDefaultLimit;
    return std::min(limit, kMaxLimit);
}

bool too_short(const Query& query) {
    return std::any_of(query.terms.begin(), query.terms.end(), [](const auto& t) {
        return t.text.find(' ') == std::string::npos && scalar_count(t.text) < 2 &&
               pure_ascii(t.text);
    });
}

std::int32_t score(const Query& query, std::string_view name, std::string_view path,
                   std::size_t depth) {
    std::int32_t total = 0;
    for (const auto& term : query.terms) {
        const std::string_view t = term.text;
        if (name == t)
            total += 60;
        else if (name.starts_with(t) || some_word_starts_with(name, t))
            total += 30;
        else if (name.find(t) != std::string_view::npos)
            total += 18;
        else if (path.find(t) != std::string_view::npos)
            total += 6;
    }
    total -= static_cast<std::int32_t>(name.size() / 40);
    total -= static_cast<std::int32_t>(depth);
    return total;
}

Results search_blocking(Core& core, std::uint64_t id, const api::RoomId& room,
                        std::string_view text, std::uint32_t limit,
                        const QueuedFiles& queued_files) {
    Results out;
    out.id = id;
    out.room = room;
    // The limit and the room's coverage.
    limit = effective_limit(limit);
    out.coverage = coverage_for(core, room);

    // The query parsed; a bad one is a note, not an error.
    auto parsed = pt_proto::search::parse(text);
    if (!parsed) {
        if (parsed.error().kind() != pt_proto::search::QueryError::Kind::Empty)
            out.notes.push_back(parsed.error().plain());
        return out;
    }
    const Query& query = *parsed;
    if (too_short(query)) {
        out.notes.push_back(kTooShort);
        return out;
    }
    const auto members =
        core.membership()
            .with_room(room,
                       [&](const core::Membership::Room& r) -> std::optional<std::vector<PeerKey>> {
                           if (!r.is_member(core.public_key))
                               return std::nullopt;
                           return r.members();
                       })
            .value_or(std::nullopt);
    if (!members) {
        out.notes.push_back(kNotInRoom);
        return out;
    }
    std::set<PeerKey> passing;
    for (const auto& m : *members) {
        if (!valid_key(m))
            continue;
        const std::string nick = core.nick_of(m);
        if (query.from_ok(pt_proto::search::fold(nick),
                          pt_proto::search::fold(nick + "#" + pt_proto::ids::peer_tag(m))))
            passing.insert(m);
    }

    // Candidates under one hold of the index: the first kCandidateCap
    // matches taken share by share, each share in entry order, as one pass
    // over the shares would take them. The shares are cut into slices that
    // the threads take one at a time; the scan only notes which entries
    // match, so that the details are read for the kept matches alone. A
    // candidate names its share by its place in `scanned`, whose file lists
    // stay alive with it.
    std::vector<Scanned> scanned;
    std::vector<Cand> cands;
    bool over_cap = false;
    const std::string_view needle = needle_of(query);
    core.shares.index.with([&](index::Index& idx) {
        std::vector<const index::ShareIdx*> todo;
        std::vector<Slice> slices;
        for (const auto& [sid, s] : idx.shares) {
            if (s.room != room || !passing.contains(s.from))
                continue;
            const auto k = static_cast<std::uint32_t>(todo.size());
            todo.push_back(&s);
            scanned.push_back(Scanned{sid, s.manifest});
            const auto n = static_cast<std::uint32_t>(s.entries.size());
            for (std::uint32_t b = 0; b < n; b += std::min(kSliceEntries, n - b))
                slices.push_back(Slice{k, b, b + std::min(kSliceEntries, n - b), {}});
        }
        in_parallel(slices.size(), [&](std::size_t i) {
            find_matches(query, needle, *todo[slices[i].share], slices[i]);
        });
        for (const Slice& sl : slices) {
            out.matched += sl.hits.size();
            const std::size_t take = std::min(sl.hits.size(), kCandidateCap - cands.size());
            for (std::size_t j = 0; j < take; ++j) {
                Cand c;
                c.share = sl.share;
                c.index = sl.hits[j];
                cands.push_back(c);
            }
        }
        const std::size_t blocks = (cands.size() + kCandBlock - 1) / kCandBlock;
        in_parallel(blocks, [&](std::size_t b) {
            const std::size_t end = std::min(cands.size(), (b + 1) * kCandBlock);
            for (std::size_t i = b * kCandBlock; i < end; ++i)
                fill_candidate(query, *todo[cands[i].share], cands[i]);
        });
        over_cap = out.matched > kCandidateCap;
    });

    // A note when the candidates were cut.
    if (over_cap)
        out.notes.push_back("Very many matches (" + std::to_string(out.matched) +
                            "); showing the best of the first " + std::to_string(kCandidateCap) +
                            ". Add more words to narrow it down.");
    if (out.coverage.searchable_shares < out.coverage.shares)
        out.notes.push_back("Still syncing: " + std::to_string(out.coverage.searchable_shares) +
                            " of " + std::to_string(out.coverage.shares) +
                            " shares are searchable so far; more results may appear.");

    // What the download queue holds, failed and cancelled items aside.
    const std::set<std::pair<ShareId, std::uint32_t>> queued =
        queued_files ? queued_files() : std::set<std::pair<ShareId, std::uint32_t>>{};

    // What each listed share is.
    struct Listed {
        ShareId id;
        PeerKey from;
        std::string name;
    };
    const auto listed = core.shares.index.with([&](index::Index& idx) {
        std::vector<Listed> l;
        for (const auto& [sid, s] : idx.shares)
            if (s.room == room)
                l.push_back({sid, s.from, s.name});
        return l;
    });
    // Per scanned share; empty for a share left out of the hits.
    std::vector<std::optional<ShareMeta>> metas(scanned.size());
    for (const auto& l : listed) {
        if (!valid_key(l.from))
            continue;
        for (std::size_t k = 0; k < scanned.size(); ++k) {
            if (scanned[k].id != l.id)
                continue;
            ShareMeta m;
            m.share_name =
                pt_proto::names::display_safe(l.name, pt_proto::names::kShownShareNameClusters);
            m.nick = pt_proto::names::display_safe(core.nick_of(l.from),
                                                   pt_proto::names::kShownNickClusters);
            m.from = l.from;
            m.online = sets::sharer_online(core, room, l.from);
            // Verification of other members (is_verified) is asked here with
            // room joins; until then only the node itself counts as verified.
            m.verified = l.from == core.public_key;
            metas[k] = std::move(m);
        }
    }

    // Each candidate's file-list entry, while its share is still indexed.
    std::vector<bool> alive(scanned.size(), false);
    core.shares.index.with([&](index::Index& idx) {
        for (std::size_t k = 0; k < scanned.size(); ++k) {
            auto it = idx.shares.find(scanned[k].id);
            alive[k] = it != idx.shares.end() && it->second.manifest && scanned[k].manifest;
        }
    });
    std::vector<const pt_proto::share::ManifestEntry*> infos(cands.size(), nullptr);
    for (std::size_t i = 0; i < cands.size(); ++i) {
        const Cand& c = cands[i];
        if (c.listed && alive[c.share])
            infos[i] = &scanned[c.share].manifest->entries[c.index];
    }

    // Folders: candidates with the same share and the same folder. Sorting
    // by the folder hash finds them without building any key; a run of one
    // hash is split by share and folder, which it holds more than one of
    // only when two hashes collide. A run too short for a folder hit needs
    // no split.
    std::vector<Group> folders;  // the groups large enough for a folder hit
    {
        std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed;
        for (std::size_t i = 0; i < cands.size(); ++i)
            if (infos[i] && cands[i].in_folder)
                keyed.emplace_back(cands[i].folder, static_cast<std::uint32_t>(i));
        std::sort(keyed.begin(), keyed.end());
        std::vector<std::uint32_t> run, rest;
        for (std::size_t a = 0; a < keyed.size();) {
            std::size_t b = a;
            while (b < keyed.size() && keyed[b].first == keyed[a].first)
                ++b;
            if (b - a < kMinFolderGroup) {
                a = b;
                continue;
            }
            run.clear();
            for (; a < b; ++a)
                run.push_back(keyed[a].second);
            while (!run.empty()) {
                Group g;
                const std::uint32_t lead = run.front();
                g.share = cands[lead].share;
                rest.clear();
                for (std::uint32_t i : run) {
                    if (cands[i].share == g.share &&
                        (i == lead || same_folder(infos[i]->path, infos[lead]->path)))
                        g.members.push_back(i);
                    else
                        rest.push_back(i);
                }
                if (g.members.size() >= kMinFolderGroup)
                    folders.push_back(std::move(g));
                run.swap(rest);
            }
        }
        // In the order of share id, then folder components.
        std::sort(folders.begin(), folders.end(), [&](const Group& x, const Group& y) {
            const ShareId& a = scanned[x.share].id;
            const ShareId& b = scanned[y.share].id;
            if (a != b)
                return a < b;
            return folder_less(infos[x.members.front()]->path, infos[y.members.front()]->path);
        });
    }

    // Folder hits: the groups of sharers still listed. Their files are
    // no file hits, listed or not.
    std::vector<Pending> pending;
    std::vector<bool> used(cands.size(), false);
    for (const Group& g : folders) {
        std::int32_t best = INT32_MIN;
        for (std::uint32_t i : g.members) {
            used[i] = true;
            best = std::max(best, cands[i].score);
        }
        if (metas[g.share])
            pending.push_back(Pending{.score = best + kFolderBonus, .folder = &g});
    }

    // File hits, best candidates first. One content offered more than
    // once is one hit led by its best candidate; its sources are its
    // candidates in that order, one per share.
    std::vector<std::uint32_t> order;
    {
        // Best score first, then candidate order: a stable sort by score.
        std::vector<std::uint64_t> keyed;
        keyed.reserve(cands.size());
        for (std::size_t i = 0; i < cands.size(); ++i)
            if (!used[i] && infos[i] && metas[cands[i].share])
                keyed.push_back(
                    static_cast<std::uint64_t>(std::int64_t{INT32_MAX} - cands[i].score) << 32 | i);
        std::sort(keyed.begin(), keyed.end());
        order.reserve(keyed.size());
        for (std::uint64_t k : keyed)
            order.push_back(static_cast<std::uint32_t>(k));
    }
    std::vector<std::uint32_t> together;  // positions in `order`, by content
    std::vector<FileHit> files;
    {
        auto hash_at = [&](std::uint32_t p) -> const core::Hash32& { return cands[order[p]].hash; };
        // Positions of the files with content, by content and then position.
        // Sorted by the hash's first 8 bytes; the rare run of one head that
        // holds several contents is then put in full hash order, which keeps
        // each content's positions in order.
        std::vector<std::pair<std::uint64_t, std::uint32_t>> by_hash;
        by_hash.reserve(order.size());
        for (std::uint32_t p = 0; p < order.size(); ++p)
            if (cands[order[p]].size != 0)
                by_hash.emplace_back(hash_head(hash_at(p)), p);
        std::sort(by_hash.begin(), by_hash.end());
        auto same_content = [&](std::size_t x, std::size_t y) {
            return by_hash[x].first == by_hash[y].first &&
                   hash_at(by_hash[x].second) == hash_at(by_hash[y].second);
        };
        for (std::size_t a = 0; a < by_hash.size();) {
            std::size_t b = a + 1;
            bool mixed = false;
            for (; b < by_hash.size() && by_hash[b].first == by_hash[a].first; ++b)
                mixed = mixed || !same_content(a, b);
            if (mixed)
                std::stable_sort(by_hash.begin() + static_cast<std::ptrdiff_t>(a),
                                 by_hash.begin() + static_cast<std::ptrdiff_t>(b),
                                 [&](const auto& x, const auto& y) {
                                     const auto& hx = hash_at(x.second);
                                     const auto& hy = hash_at(y.second);
                                     return std::memcmp(hx.data(), hy.data(), hx.size()) < 0;
                                 });
            a = b;
        }
        // For a hit's lead: where its candidates are in `together`.
        std::vector<std::pair<std::uint32_t, std::uint32_t>> span(order.size(), {0, 0});
        std::vector<bool> leads(order.size(), true);
        together.reserve(order.size());
        for (std::size_t a = 0; a < by_hash.size();) {
            std::size_t b = a;
            const auto first = static_cast<std::uint32_t>(together.size());
            while (b < by_hash.size() && (b == a || same_content(a, b))) {
                together.push_back(by_hash[b].second);
                leads[by_hash[b].second] = b == a;
                ++b;
            }
            span[by_hash[a].second] = {first, static_cast<std::uint32_t>(together.size())};
            a = b;
        }
        for (std::uint32_t p = 0; p < order.size(); ++p) {
            if (!leads[p])
                continue;
            FileHit f;
            f.lead = p;
            if (cands[order[p]].size == 0) {
                f.first = static_cast<std::uint32_t>(together.size());
                together.push_back(p);
                f.last = f.first + 1;
            } else {
                f.first = span[p].first;
                f.last = span[p].second;
            }
            files.push_back(f);
        }
    }
    // The candidates of a hit that become its sources: the first of each share.
    std::vector<std::uint32_t> shares_met;
    auto each_source = [&](const FileHit& f, auto&& fn) {
        shares_met.clear();
        for (std::uint32_t t = f.first; t < f.last; ++t) {
            const Cand& c = cands[order[together[t]]];
            if (std::find(shares_met.begin(), shares_met.end(), c.share) != shares_met.end())
                continue;
            shares_met.push_back(c.share);
            fn(c);
        }
    };
    // A file hit's score: its lead's, 3 per source up to 4 sources, 6
    // when a source is online.
    std::vector<char> online(scanned.size(), 0);
    for (std::size_t k = 0; k < scanned.size(); ++k)
        online[k] = metas[k] && metas[k]->online;
    for (auto& f : files) {
        std::size_t count = 0;
        bool any_online = false;
        each_source(f, [&](const Cand& c) {
            ++count;
            any_online = any_online || online[c.share];
        });
        f.score = cands[order[f.lead]].score +
                  3 * static_cast<std::int32_t>(std::min<std::size_t>(count, 4)) +
                  (any_online ? 6 : 0);
    }

    // Scores are final: a hit scoring below the limit-th best can never
    // be shown, whatever its path. The rest get their shown paths for the
    // tie-break on path bytes, on several threads: a cut through a run of
    // equal scores can leave thousands of them.
    if (pending.size() + files.size() > limit) {
        std::vector<std::int32_t> scores;
        scores.reserve(pending.size() + files.size());
        for (const auto& h : pending)
            scores.push_back(h.score);
        for (const auto& f : files)
            scores.push_back(f.score);
        std::nth_element(scores.begin(), scores.begin() + (limit - 1), scores.end(),
                         std::greater<>());
        const std::int32_t cut = scores[limit - 1];
        std::erase_if(pending, [&](const Pending& h) { return h.score < cut; });
        std::erase_if(files, [&](const FileHit& f) { return f.score < cut; });
    }
    for (const auto& f : files)
        pending.push_back(Pending{.score = f.score, .file = &f});
    in_parallel((pending.size() + kPathBlock - 1) / kPathBlock, [&](std::size_t b) {
        const std::size_t end = std::min(pending.size(), (b + 1) * kPathBlock);
        for (std::size_t i = b * kPathBlock; i < end; ++i) {
            Pending& h = pending[i];
            const auto& path = h.folder ? infos[h.folder->members.front()]->path
                                        : infos[order[h.file->lead]]->path;
            // A folder hit shows the folder: every component but the last.
            const std::size_t shown = h.folder ? path.size() - 1 : path.size();
            h.path.reserve(shown);
            std::size_t n = 0;
            for (auto part : path)
                if (n++ < shown)
                    h.path.push_back(pt_proto::names::display_safe(
                        part, pt_proto::names::kShownComponentClusters));
            h.order = joined(h.path);
        }
    });
    // Best score first, then path bytes, then the order above.
    std::vector<std::uint32_t> rank(pending.size());
    for (std::uint32_t i = 0; i < rank.size(); ++i)
        rank[i] = i;
    std::sort(rank.begin(), rank.end(), [&](std::uint32_t a, std::uint32_t b) {
        const Pending& x = pending[a];
        const Pending& y = pending[b];
        if (x.score != y.score)
            return x.score > y.score;
        if (const int d = x.order.compare(y.order); d != 0)
            return d < 0;
        return a < b;
    });
    if (rank.size() > limit)
        rank.resize(limit);

    // The hits shown, in full.
    out.hits.reserve(rank.size());
    for (std::uint32_t at : rank) {
        Pending& h = pending[at];
        api::SearchHit hit;
        hit.path = std::move(h.path);
        hit.name = hit.path.empty() ? std::string() : hit.path.back();
        hit.score = h.score;
        if (const Group* g = h.folder) {
            const ShareMeta& meta = *metas[g->share];
            const ShareId& sid = scanned[g->share].id;
            std::vector<std::uint32_t> entries;
            entries.reserve(g->members.size());
            std::uint64_t size = 0;
            for (std::uint32_t i : g->members) {
                entries.push_back(cands[i].index);
                const std::uint64_t s = cands[i].size;
                size = size > UINT64_MAX - s ? UINT64_MAX : size + s;
            }
            std::sort(entries.begin(), entries.end());
            hit.folder_files = static_cast<std::uint32_t>(entries.size());
            hit.size = size;
            bool all_queued = true;
            for (auto e : entries)
                all_queued = all_queued && queued.contains({sid, e});
            hit.have = meta.from == core.public_key || all_queued;
            hit.sources.push_back(source_of(meta, sid, std::move(entries)));
        } else {
            const FileHit& f = *h.file;
            const auto& info = *infos[order[f.lead]];
            hit.size = info.size;
            hit.hash = api::ContentHash{info.hash};
            for (std::uint32_t t = f.first; t < f.last; ++t) {
                const Cand& c = cands[order[together[t]]];
                hit.have = hit.have || queued.contains({scanned[c.share].id, c.index}) ||
                           metas[c.share]->from == core.public_key;
            }
            each_source(f, [&](const Cand& c) {
                hit.sources.push_back(source_of(*metas[c.share], scanned[c.share].id, {c.index}));
            });
            std::stable_sort(hit.sources.begin(), hit.sources.end(),
                             [](const api::HitSource& a, const api::HitSource& b) {
                                 return std::pair(!a.online, !a.verified) <
                                        std::pair(!b.online, !b.verified);
                             });
        }
        out.hits.push_back(std::move(hit));
    }
    return out;
}

namespace {

// Runs one search on the blocking pool and emits it while it is the room's
// open search.
boost::asio::awaitable<void> run_and_emit(std::shared_ptr<Core> core, std::uint64_t id,
                                          api::RoomId room, std::string query, std::uint32_t limit,
                                          QueuedFiles queued) {
    auto job = [core, id, room, query, limit, queued = std::move(queued)] {
        return search_blocking(*core, id, room, query, limit, queued);
    };
    auto result = co_await pt_rt::spawn_blocking(std::move(job));
    if (!result)
        co_return;
    const bool current = core->shares.searches.with([&](auto& s) {
        auto it = s.find(room);
        return it != s.end() && it->second.id == id;
    });
    if (current)
        core->emit(std::move(*result));
}

}  // namespace

boost::asio::awaitable<void> search_command(std::shared_ptr<Core> core, std::uint64_t id,
                                            api::RoomId room, std::string query,
                                            std::uint32_t limit, QueuedFiles queued) {
    core->shares.searches.with([&](auto& s) {
        s.insert_or_assign(room, core::OpenSearch{id, query, limit});
    });
    co_await run_and_emit(std::move(core), id, room, std::move(query), limit, std::move(queued));
}

void search_cancel(Core& core, std::uint64_t id) {
    core.shares.searches.with(
        [&](auto& s) { std::erase_if(s, [&](const auto& kv) { return kv.second.id == id; }); });
}

boost::asio::awaitable<void> rerun_open_searches(std::shared_ptr<Core> core, QueuedFiles queued) {
    const auto open = core->shares.searches.with([](auto& s) {
        return std::vector<std::pair<api::RoomId, core::OpenSearch>>(s.begin(), s.end());
    });
    for (const auto& [room, search] : open)
        co_await run_and_emit(core, search.id, room, search.query, search.limit, queued);
}

boost::asio::awaitable<void> rerun_task(std::shared_ptr<Core> core, QueuedFiles queued) {
    auto shutdown = core->shutdown.subscribe();
    for (;;) {
        if (shutdown.borrow())
            co_return;
        auto woke =
            co_await pt_rt::select(shutdown.on_changed(), core->shares.search_notify.on_notified());
        if (woke.index() == 0)
            co_return;
        auto paused =
            co_await pt_rt::select(shutdown.on_changed(), pt_rt::after(kRerunDelay, core->clock));
        if (paused.index() == 0)
            co_return;
        co_await rerun_open_searches(core, queued);
    }
}

}  // namespace pt_node::shares::roomsearch
