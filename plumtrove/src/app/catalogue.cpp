// The shares catalogue: the shares online in the user's rooms, their file
// lists, the shares that went away and the search's labels of ticked files.

#include <algorithm>

#include "app/panels.hpp"
#include "transform.hpp"

namespace plumtrove::panels {

// A row's index need not be its position, so by_index maps one to the other: rows with indices 5
// and 9 sit at 0 and 1, and row(9) returns rows[1]. If an index repeats, the later row wins.
Manifest Manifest::make(std::vector<pt_node::api::ManifestRow> rows) {
    Manifest m;
    m.rows = std::move(rows);
    m.by_index.reserve(m.rows.size());
    for (std::size_t i = 0; i < m.rows.size(); ++i)
        m.by_index[m.rows[i].index] = i;
    return m;
}

const pt_node::api::ManifestRow* Manifest::row(std::uint32_t n) const {
    auto it = by_index.find(n);
    if (it == by_index.end() || it->second >= rows.size())
        return nullptr;
    return &rows[it->second];
}

}  // namespace plumtrove::panels

namespace plumtrove::catalogue {

namespace api = pt_node::api;

const api::ShareInfo* Catalogue::share(const ShareId& id) const {
    const auto it = shares_.find(id);
    return it == shares_.end() ? nullptr : &it->second;
}

// The pointers lead into shares_, so use them before a share is listed again, unlisted or
// forgotten. Without an owner, all shares of the room are returned.
std::vector<const api::ShareInfo*> Catalogue::in_room(const RoomId& room,
                                                      const std::optional<PeerKey>& owner) const {
    struct Keyed {
        std::string nick, name;
        const api::ShareInfo* share;
    };
    // Lower-cased names are made once per share here, not again in each comparison of the sort.
    std::vector<Keyed> keyed;
    for (const auto& [id, s] : shares_) {
        if (s.room != room || (owner && s.from != *owner))
            continue;
        keyed.push_back({pt_text::to_lower(s.from_nick), pt_text::to_lower(s.name), &s});
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.nick != b.nick)
            return a.nick < b.nick;
        if (a.name != b.name)
            return a.name < b.name;
        // The id settles ties, so shares whose nick and name differ at most in case come out in
        // the same order however shares_ is walked.
        return a.share->id < b.share->id;
    });
    std::vector<const api::ShareInfo*> out;
    out.reserve(keyed.size());
    for (const Keyed& k : keyed)
        out.push_back(k.share);
    return out;
}

// Shares that went away still have a room, so gone_ is asked when shares_ does not know the id.
std::optional<RoomId> Catalogue::room_of(const ShareId& id) const {
    if (auto it = shares_.find(id); it != shares_.end())
        return it->second.room;
    if (auto it = gone_.find(id); it != gone_.end())
        return it->second.room;
    return std::nullopt;
}

const Manifest* Catalogue::manifest(const ShareId& id) const {
    const auto it = manifests_.find(id);
    return it == manifests_.end() ? nullptr : &it->second;
}

const GoneShare* Catalogue::gone(const ShareId& id) const {
    const auto it = gone_.find(id);
    return it == gone_.end() ? nullptr : &it->second;
}

const std::string* Catalogue::hit_label(const ShareId& share, std::uint32_t entry) const {
    const auto it = labels_.find({share, entry});
    return it == labels_.end() ? nullptr : &it->second;
}

// The id is copied before info is moved from, and is_new is read before the insert makes it false.
// A share that was unlisted, remembered as gone and now returns reports both is_new and was_gone.
Catalogue::Listed Catalogue::list(api::ShareInfo info) {
    const ShareId id = info.id;
    Listed l;
    l.is_new = !shares_.contains(id);
    l.was_gone = gone_.erase(id) > 0;
    shares_.insert_or_assign(id, std::move(info));
    return l;
}

// Only the listing goes. The file list stays in manifests_, and a record in gone_ has to be made
// separately with remember_gone.
std::optional<api::ShareInfo> Catalogue::unlist(const ShareId& id) {
    const auto it = shares_.find(id);
    if (it == shares_.end())
        return std::nullopt;
    std::optional<api::ShareInfo> removed = std::move(it->second);
    shares_.erase(it);
    return removed;
}

void Catalogue::remember_gone(const ShareId& id, GoneShare gone) {
    gone_.insert_or_assign(id, std::move(gone));
}

void Catalogue::set_manifest(const ShareId& id, Manifest manifest) {
    manifests_.insert_or_assign(id, std::move(manifest));
}

void Catalogue::drop_manifest(const ShareId& id) {
    manifests_.erase(id);
}

std::vector<ShareId> Catalogue::forget_room(const RoomId& room) {
    // Listed ones, and kept file lists of gone ones.
    std::vector<ShareId> ids;
    // The ids are collected first because the erasing below would break the iterators of these
    // loops.
    for (const auto& [id, info] : shares_)
        if (info.room == room)
            ids.push_back(id);
    // An id that is listed was already taken by the loop above, so the contains check keeps it
    // from being returned twice.
    for (const auto& [id, gone] : gone_)
        if (gone.room == room && !shares_.contains(id))
            ids.push_back(id);
    for (const ShareId& id : ids) {
        shares_.erase(id);
        manifests_.erase(id);
        gone_.erase(id);
        if (awaited_ == id)
            stop_awaiting();
    }
    return ids;
}

void Catalogue::await_list(const ShareId& share, std::optional<Back> back) {
    awaited_ = share;
    awaited_back_ = std::move(back);
}

std::optional<Catalogue::Back> Catalogue::stop_awaiting() {
    awaited_.reset();
    // The exchange leaves nullopt behind, so a second call returns nothing; a moved-from optional
    // would still count as holding a value.
    return std::exchange(awaited_back_, std::nullopt);
}

void Catalogue::label_hit(const ShareId& share, std::uint32_t entry, std::string label) {
    labels_.insert_or_assign({share, entry}, std::move(label));
}

void Catalogue::keep_hit_labels_of(const std::unordered_set<ShareId, ShareIdHash>& shares) {
    std::erase_if(labels_, [&](const auto& kv) { return !shares.contains(kv.first.first); });
}

}  // namespace plumtrove::catalogue
