/*
 * Packs a share's file list into a compact searchable form and holds such forms for many shares
 * under one cap on entries. build_share folds each path into a shared arena and stores offsets,
 * lengths and the extension per entry, which the accessors of ShareIdx read back. Index takes the
 * result by share id; its insert and removal methods keep `total` equal to the sum of the entries
 * held, which the cap test relies on.
 */
#include "shares/index.hpp"

#include <algorithm>

#include "search.hpp"

namespace pt_node::shares::index {

namespace {

using pt_proto::search::ext_of;
using pt_proto::search::fold;

// The components of `path` but the last, joined with "/".
void parent_of(const pt_proto::share::Path& path, std::string& out) {
    out.clear();
    std::size_t i = 0;
    const std::size_t n = path.size();
    for (auto part : path) {
        if (++i == n)
            break;
        if (i > 1)
            out += '/';
        out += part;
    }
}

}  // namespace

// With the folded path "docs report" and dir_len 4, the rest is " report" and the result "report";
// with dir_len 0 the whole path is the name.
std::string_view ShareIdx::name_of(const IEntry& e) const {
    std::string_view rest = path(e).substr(e.dir_len);
    while (!rest.empty() && rest.front() == ' ')
        rest.remove_prefix(1);
    return rest;
}

ShareIdx build_share(std::string name, const RoomId& room, const PeerKey& from,
                     std::shared_ptr<const pt_proto::share::Manifest> manifest) {
    ShareIdx out;
    out.name = std::move(name);
    out.name.shrink_to_fit();
    out.room = room;
    out.from = from;
    const auto& entries = manifest->entries;
    out.entries.reserve(entries.size());

    // Sorted lists keep a folder's files together: the parent is folded once
    // per folder, not once per file.
    std::string parent, last_parent, folded_parent;
    bool have_parent = false;
    for (const auto& me : entries) {
        IEntry e;
        e.size = me.size;
        const std::string folded = fold(me.path.joined('/'));
        if (me.path.size() >= 2) {
            parent_of(me.path, parent);
            if (!have_parent || parent != last_parent) {
                folded_parent = fold(parent);
                last_parent = parent;
                have_parent = true;
            }
            // The folded parent need not be a prefix of the folded whole path; then dir_len stays
            // 0 and the whole path counts as the name.
            if (folded.size() >= folded_parent.size() &&
                std::string_view(folded).starts_with(folded_parent))
                e.dir_len = static_cast<std::uint32_t>(folded_parent.size());
        }
        e.path_off = static_cast<std::uint32_t>(out.arena.size());
        e.path_len = static_cast<std::uint32_t>(folded.size());
        out.arena += folded;
        const std::string ext = ext_of(me.path.back());
        e.ext_len = static_cast<std::uint8_t>(std::min<std::size_t>(ext.size(), 255));
        // A longer extension goes in right after its own path, before the next entry's, because
        // ext() looks for it at path_off + path_len.
        if (ext.size() <= kMaxExtBytes)
            std::copy(ext.begin(), ext.end(), e.ext_bytes.begin());
        else
            out.arena.append(ext, 0, e.ext_len);
        out.entries.push_back(e);
    }
    out.arena.shrink_to_fit();
    out.manifest = std::move(manifest);
    return out;
}

bool Index::insert(const ShareId& id, ShareIdx share) {
    const auto it = shares.find(id);
    const std::size_t old = it == shares.end() ? 0 : it->second.entries.size();
    // A replaced share gives its entries back first: with total 1,999,000, old 3,000 and 4,000 new
    // entries, next is 2,000,000 and still fits.
    const std::size_t next = total - old + share.entries.size();
    if (next > kIndexBudget)
        return false;
    total = next;
    if (it == shares.end())
        shares.emplace(id, std::move(share));
    else
        it->second = std::move(share);
    return true;
}

bool Index::remove(const ShareId& id) {
    const auto it = shares.find(id);
    if (it == shares.end())
        return false;
    total -= it->second.entries.size();
    shares.erase(it);
    return true;
}

std::size_t Index::remove_from(const RoomId& room, const PeerKey& sharer) {
    // Ids are gathered first because remove erases from the map this loop walks.
    std::vector<ShareId> ids;
    for (const auto& [id, s] : shares)
        if (s.room == room && s.from == sharer)
            ids.push_back(id);
    for (const auto& id : ids)
        remove(id);
    return ids.size();
}

std::size_t Index::remove_room(const RoomId& room) {
    std::vector<ShareId> ids;
    for (const auto& [id, s] : shares)
        if (s.room == room)
            ids.push_back(id);
    for (const auto& id : ids)
        remove(id);
    return ids.size();
}

}  // namespace pt_node::shares::index
