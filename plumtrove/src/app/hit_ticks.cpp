// Ticking search hits into the download cart (Space and a in the search
// list), with the labels the cart shows for files it has no list of.

#include "app/app.hpp"
#include "app/cart.hpp"
#include "app/panels.hpp"
#include "app/search_panel.hpp"
#include "text/str_cat.hpp"

namespace plumtrove::app {

namespace {

// The chosen source of a row that can be ticked: not had, with entries.
const api::HitSource* tickable_source(const search_panel::SearchView& v, std::size_t row) {
    if (row >= v.hits.size() || v.hits[row].have)
        return nullptr;
    const api::HitSource* src = v.chosen_source(row);
    return src && !src->entries.empty() ? src : nullptr;
}

}  // namespace

void App::tick_hit(search_panel::SearchView& v, std::size_t row) {
    if (row >= v.hits.size())
        return;
    const api::SearchHit& hit = v.hits[row];
    if (hit.have) {
        set_flash("Already downloaded or queued, nothing to tick.");
        return;
    }
    const api::HitSource* src = v.chosen_source(row);
    if (!src || src->entries.empty())
        return;
    panels::Panels& pn = *panels;
    if (cart::contains_all(pn.cart, src->share, src->entries)) {
        cart::remove_indices(pn.cart, src->share, src->entries);
        return;
    }
    std::string path;
    for (const std::string& c : hit.path) {
        if (!path.empty())
            path += '/';
        path += c;
    }
    const std::vector<std::uint64_t> sizes = search_panel::hit_file_sizes(hit, src->entries.size());
    cart::Files files;
    files.reserve(src->entries.size());
    for (std::size_t i = 0; i < src->entries.size(); ++i) {
        const std::uint32_t entry = src->entries[i];
        pn.catalogue.label_hit(src->share, entry,
                               hit.folder_files ? str::cat(path, "/(file ", i + 1, ")") : path);
        files.emplace_back(entry, sizes[i]);
    }
    cart::add(pn.cart, src->share, src->share_name, src->nick, files);
}

void App::tick_all_hits(search_panel::SearchView& v) {
    std::vector<std::size_t> rows;
    bool all_ticked = true;
    auto full = [&](std::size_t row) {
        const api::HitSource* src = tickable_source(v, row);
        return cart::contains_all(panels->cart, src->share, src->entries);
    };
    for (std::size_t i = 0; i < v.hits.size(); ++i) {
        if (!tickable_source(v, i))
            continue;
        rows.push_back(i);
        all_ticked = all_ticked && full(i);
    }
    // Hits can share entries (a folder hit and a file in it), so each row
    // is tested again when its turn comes: a row already unticked (or
    // ticked) through another is left alone rather than flipped back.
    for (std::size_t row : rows)
        if (full(row) == all_ticked)
            tick_hit(v, row);
}

}  // namespace plumtrove::app
