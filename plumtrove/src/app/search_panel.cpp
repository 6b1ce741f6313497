// The search overlay's model: hits cleaned once on arrival, the source
// picked per hit, and result updates that keep the user's place.

#include "app/search_panel.hpp"

#include <algorithm>
#include <map>

#include "app/panels.hpp"
#include "text/safe.hpp"

namespace plumtrove::search_panel {

namespace api = pt_node::api;

// Takes the hit by value and rewrites only its display strings, so hash, size and source flags
// keep their values. replace_results compares hits by path after this step, so old and new hits
// must go through the same cleaning for their keys to match.
api::SearchHit clean_hit(api::SearchHit hit) {
    hit.name = safe::safe(hit.name, safe::kComponentClusters);
    for (std::string& c : hit.path)
        c = safe::safe(c, safe::kComponentClusters);
    for (api::HitSource& s : hit.sources) {
        s.share_name = safe::safe(s.share_name, safe::kShareNameClusters);
        s.nick = safe::safe(s.nick, safe::kNickClusters);
    }
    return hit;
}

// The order of the list decides: the first match wins, and what is returned is an index, so it
// holds only while that list stays unchanged.
std::optional<std::size_t> best_source(const std::vector<api::HitSource>& sources) {
    for (std::size_t i = 0; i < sources.size(); ++i)
        if (sources[i].online && sources[i].verified)
            return i;
    return std::nullopt;
}

HitKey hit_key(const api::SearchHit& hit) {
    return {hit.hash, hit.path};
}

// Ten bytes over three files give 4, 3, 3: each gets 10 / 3 = 3 and the first also takes the
// remainder 1. The test for zero must come before the division.
std::vector<std::uint64_t> hit_file_sizes(const api::SearchHit& hit, std::size_t n) {
    if (n == 0)
        return {};
    std::vector<std::uint64_t> out(n, hit.size / n);
    out[0] += hit.size % n;
    return out;
}

// Each call moves the deadline on from `now`, so it passes only once calls have stopped for the
// whole delay.
void SearchView::touch(std::chrono::steady_clock::time_point now) {
    due = now + kDebounce;
}

// A row without an entry in `chosen` falls back to source 0, and a hit without sources gives null.
// The pointer leads into `hits`, so it must not be held across replace_results.
const api::HitSource* SearchView::chosen_source(std::size_t row) const {
    if (row >= hits.size())
        return nullptr;
    const std::size_t c = row < chosen.size() ? chosen[row] : 0;
    if (c >= hits[row].sources.size())
        return nullptr;
    return &hits[row].sources[c];
}

void SearchView::replace_results(std::vector<api::SearchHit> new_hits, std::uint64_t new_total,
                                 std::uint64_t files, std::uint32_t searched, std::uint32_t known,
                                 std::uint32_t online, std::vector<std::string> new_notes) {
    // Cleaning is idempotent: hits already cleaned by the caller pass
    // unchanged, and none is ever stored raw.
    if (new_hits.size() > kMaxHits)
        new_hits.resize(kMaxHits);
    for (api::SearchHit& h : new_hits)
        h = clean_hit(std::move(h));
    for (std::string& n : new_notes)
        n = safe::safe(n, kNoteCap);

    // The selection and the picks are read by key before `hits` is overwritten below, since row
    // numbers mean nothing in the new list.
    std::optional<HitKey> remembered;
    if (selected < hits.size())
        remembered = hit_key(hits[selected]);
    std::map<HitKey, std::size_t> picks;
    for (std::size_t i = 0; i < hits.size(); ++i)
        picks[hit_key(hits[i])] = i < chosen.size() ? chosen[i] : 0;

    std::vector<std::size_t> new_chosen;
    new_chosen.reserve(new_hits.size());
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < new_hits.size(); ++i) {
        const HitKey key = hit_key(new_hits[i]);
        auto it = picks.find(key);
        // An earlier pick is carried over as an index, and only while the hit still has that many
        // sources. Otherwise the pick is made afresh, with 0 standing in when no source qualifies.
        if (it != picks.end() && it->second < new_hits[i].sources.size())
            new_chosen.push_back(it->second);
        else
            new_chosen.push_back(best_source(new_hits[i].sources).value_or(0));
        if (!found && remembered && key == *remembered)
            found = i;
    }
    // When the selected hit is gone the row number stays, pulled back to the end: row 7 with three
    // new hits becomes row 2.
    if (found)
        selected = *found;
    else
        selected = new_hits.empty() ? 0 : std::min(selected, new_hits.size() - 1);

    hits = std::move(new_hits);
    chosen = std::move(new_chosen);
    total = new_total;
    files_searched = files;
    shares_searched = searched;
    shares_known = known;
    sharers_online = online;
    notes = std::move(new_notes);
    answered = true;
}

}  // namespace plumtrove::search_panel
