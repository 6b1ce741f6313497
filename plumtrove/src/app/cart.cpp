/*
 * Keeps the ticked files of each share in two matching forms: files, in the order they were added
 * and with their sizes, and entries, the same numbers sorted so that has_entry can binary search
 * them. Code that changes one must change the other and then bring count and bytes up to date,
 * which add does file by file and the removals do through recompute. A part is dropped with its
 * last file. The share browser's ticks come in through sync_cart and set, and requests reads the
 * parts back out.
 */
#include "app/cart.hpp"

#include <algorithm>
#include <unordered_set>

#include "app/tree.hpp"

namespace plumtrove::cart {

namespace {

// Checks the room left above b before adding, because the plain sum would wrap: UINT64_MAX - 1
// plus 5 gives UINT64_MAX here, not 3.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Sums everything again instead of subtracting what was removed: once sat_add has capped bytes,
// the true total is lost and a subtraction would give a wrong figure.
void recompute(Cart& c) {
    c.count = 0;
    c.bytes = 0;
    for (const CartShare& part : c.shares) {
        c.count += part.files.size();
        for (const auto& f : part.files)
            c.bytes = sat_add(c.bytes, f.second);
    }
}

CartShare* find(Cart& c, const ShareId& share) {
    for (CartShare& part : c.shares)
        if (part.share == share)
            return &part;
    return nullptr;
}
const CartShare* find(const Cart& c, const ShareId& share) {
    for (const CartShare& part : c.shares)
        if (part.share == share)
            return &part;
    return nullptr;
}

// The entries of `files` in ascending order, repeats kept. A radix sort of
// four byte-wide passes: a whole share's ticks (tens of thousands) are sorted
// on every tick key, and this is linear.
std::vector<std::uint32_t> sorted_entries(const Files& files) {
    std::vector<std::uint32_t> a;
    a.reserve(files.size());
    for (const auto& f : files)
        a.push_back(f.first);
    if (a.size() < 64) {
        std::sort(a.begin(), a.end());
        return a;
    }
    std::vector<std::uint32_t> b(a.size());
    for (unsigned shift = 0; shift < 32; shift += 8) {
        // Counts go one slot high, so the running sum turns start[v] into the number of items with
        // a smaller byte, the first output place for v. Bytes 2, 0, 2 give start[0] = 0 and
        // start[2] = 1: the 0 lands in place 0, the 2s in places 1 and 2.
        std::size_t start[257] = {};
        for (std::uint32_t e : a)
            ++start[((e >> shift) & 0xff) + 1];
        if (start[((a[0] >> shift) & 0xff) + 1] == a.size())
            continue;  // one bucket: this byte is the same everywhere
        for (std::size_t i = 1; i < 257; ++i)
            start[i] += start[i - 1];
        // Going front to back keeps items with equal bytes in the order the lower bytes gave them,
        // which the sort depends on.
        for (std::uint32_t e : a)
            b[start[(e >> shift) & 0xff]++] = e;
        a.swap(b);
    }
    return a;
}

bool has_entry(const CartShare& part, std::uint32_t e) {
    return std::binary_search(part.entries.begin(), part.entries.end(), e);
}

}  // namespace

void add(Cart& c, const ShareId& share, std::string name, std::string nick, const Files& files) {
    if (files.empty())
        return;
    CartShare* part = find(c, share);
    if (part == nullptr) {
        set(c, share, std::move(name), std::move(nick), files);
        return;
    }
    // The part's sorted entries are not updated until after the loop, so has_entry misses a repeat
    // within files itself; fresh catches it.
    std::unordered_set<std::uint32_t> fresh;
    for (const auto& f : files) {
        if (has_entry(*part, f.first) || !fresh.insert(f.first).second)
            continue;
        part->files.push_back(f);
        ++c.count;
        c.bytes = sat_add(c.bytes, f.second);
    }
    if (fresh.empty())
        return;
    // The set has no order, so the new tail is sorted before the merge: 2, 7 with 5, 1 appended
    // becomes 2, 7, 1, 5 and then 1, 2, 5, 7.
    const auto mid = part->entries.insert(part->entries.end(), fresh.begin(), fresh.end());
    std::sort(mid, part->entries.end());
    std::inplace_merge(part->entries.begin(), mid, part->entries.end());
}

void set(Cart& c, const ShareId& share, std::string name, std::string nick, Files files) {
    // The same files again (a key that changed no tick): only the labels.
    if (CartShare* part = find(c, share); part != nullptr && part->files == files) {
        // The comparison covers order and sizes too, so entries and the totals still hold and need
        // no work.
        part->name = std::move(name);
        part->nick = std::move(nick);
        return;
    }
    std::vector<std::uint32_t> entries = sorted_entries(files);
    Files kept;
    if (std::adjacent_find(entries.begin(), entries.end()) == entries.end()) {
        kept = std::move(files);
    } else {
        // Repeats keep their first occurrence, in the order given.
        entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
        // seen[i] belongs to entries[i], and the search below finds an exact match since entries
        // was built from these files. For 9, 4, 9 entries is 4, 9; the first 9 sets seen[1], the
        // last is skipped, and kept is 9, 4.
        std::vector<bool> seen(entries.size());
        for (const auto& f : files) {
            const auto at = static_cast<std::size_t>(
                std::lower_bound(entries.begin(), entries.end(), f.first) - entries.begin());
            if (!seen[at]) {
                seen[at] = true;
                kept.push_back(f);
            }
        }
    }
    auto it = std::find_if(c.shares.begin(), c.shares.end(),
                           [&](const CartShare& p) { return p.share == share; });
    if (it != c.shares.end()) {
        if (kept.empty()) {
            c.shares.erase(it);
        } else {
            it->files = std::move(kept);
            it->entries = std::move(entries);
            it->name = std::move(name);
            it->nick = std::move(nick);
        }
    } else if (!kept.empty()) {
        c.shares.push_back(CartShare{std::move(name), std::move(nick), std::move(kept),
                                     std::move(entries), share});
    }
    recompute(c);
}

void drop_share(Cart& c, const ShareId& share) {
    const auto before = c.shares.size();
    std::erase_if(c.shares, [&](const CartShare& p) { return p.share == share; });
    if (c.shares.size() != before)
        recompute(c);
}

// n counts across the parts, so each part passed over takes its size off n. With parts of 3 and 2
// files, n = 4 becomes 1, the second file of the second part.
std::optional<std::pair<ShareId, std::uint32_t>> remove_nth(Cart& c, std::size_t n) {
    for (auto it = c.shares.begin(); it != c.shares.end(); ++it) {
        if (n >= it->files.size()) {
            n -= it->files.size();
            continue;
        }
        const std::uint32_t entry = it->files[n].first;
        const ShareId share = it->share;
        it->files.erase(it->files.begin() + static_cast<std::ptrdiff_t>(n));
        if (auto e = std::lower_bound(it->entries.begin(), it->entries.end(), entry);
            e != it->entries.end() && *e == entry)
            it->entries.erase(e);
        if (it->files.empty())
            c.shares.erase(it);
        recompute(c);
        return std::pair{share, entry};
    }
    return std::nullopt;
}

void remove_indices(Cart& c, const ShareId& share, const std::vector<std::uint32_t>& entries) {
    auto it = std::find_if(c.shares.begin(), c.shares.end(),
                           [&](const CartShare& p) { return p.share == share; });
    if (it == c.shares.end())
        return;
    const std::unordered_set<std::uint32_t> gone(entries.begin(), entries.end());
    std::erase_if(it->files, [&](const auto& f) { return gone.contains(f.first); });
    std::erase_if(it->entries, [&](std::uint32_t e) { return gone.contains(e); });
    if (it->files.empty())
        c.shares.erase(it);
    recompute(c);
}

bool contains_all(const Cart& c, const ShareId& share, const std::vector<std::uint32_t>& entries) {
    const CartShare* part = find(c, share);
    // An empty list is answered with false here; all_of alone would say true.
    if (entries.empty() || part == nullptr)
        return false;
    return std::all_of(entries.begin(), entries.end(),
                       [&](std::uint32_t e) { return has_entry(*part, e); });
}

void clear(Cart& c) {
    c.shares.clear();
    c.count = 0;
    c.bytes = 0;
}

std::set<std::uint32_t> indices(const Cart& c, const ShareId& share) {
    const CartShare* part = find(c, share);
    return part ? std::set<std::uint32_t>(part->entries.begin(), part->entries.end())
                : std::set<std::uint32_t>{};
}

std::vector<std::pair<ShareId, std::vector<std::uint32_t>>> requests(const Cart& c) {
    std::vector<std::pair<ShareId, std::vector<std::uint32_t>>> out;
    for (const CartShare& part : c.shares) {
        std::vector<std::uint32_t> entries;
        entries.reserve(part.files.size());
        for (const auto& f : part.files)
            entries.push_back(f.first);
        out.emplace_back(part.share, std::move(entries));
    }
    return out;
}

// Hands the whole selection to set rather than add, so a file that has been unticked leaves the
// cart as well.
void sync_cart(panels::Panels& p, const tree::TreeView& view) {
    const auto* browse = std::get_if<tree::TreePurpose::Browse>(&view.purpose.value);
    if (browse == nullptr)
        return;
    std::string name = "share";
    std::string nick = "?";
    if (const pt_node::api::ShareInfo* s = p.catalogue.share(browse->share)) {
        name = s->name;
        nick = s->from_nick;
    }
    set(p.cart, browse->share, std::move(name), std::move(nick),
        tree::selected_with_sizes(view.tree));
}

// Works by share, not by file: the label of a removed file stays while its share still has other
// files in the cart.
void prune_hit_labels(panels::Panels& p) {
    std::unordered_set<ShareId, panels::ShareIdHash> live;
    for (const CartShare& part : p.cart.shares)
        live.insert(part.share);
    p.catalogue.keep_hit_labels_of(live);
}

}  // namespace plumtrove::cart
