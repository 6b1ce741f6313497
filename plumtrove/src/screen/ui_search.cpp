// The search overlay: opening it, firing the typed query after a pause,
// drawing the results with their sources, and its keys.

#include <algorithm>

#include "app/app.hpp"
#include "app/cart.hpp"
#include "app/panels.hpp"
#include "app/search_panel.hpp"
#include "props.hpp"
#include "screen/overlay_parts.hpp"
#include "search.hpp"
#include "term/key_mods.hpp"
#include "text/fmt.hpp"
#include "text/safe.hpp"
#include "text/str_cat.hpp"
#include "time.hpp"

namespace plumtrove::screen {

namespace api = pt_node::api;
using panels::Overlay;
using panels::OverlayStep;
using pt_tui::Key;
using pt_tui::KeyCode;
using search_panel::SearchView;

namespace {

using key_mods::alt_alone;
using key_mods::ctrl_alone;
using key_mods::has;
using key_mods::typed;

// A room that is not in the map gives an empty name, so the title then reads "Search in #" with
// nothing after it.
std::string room_name(const app::App& app, const api::RoomId& room) {
    auto it = app.rooms.find(room);
    return it == app.rooms.end() ? std::string() : it->second.name;
}

// Joins at most `count` parts with slashes. A count beyond the vector is harmless because the loop
// also stops at its end. Callers pass one less than the size to leave out the last path component,
// or the full size for the whole path.
std::string joined(const std::vector<std::string>& parts, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count && i < parts.size(); ++i) {
        if (i > 0)
            out += '/';
        out += parts[i];
    }
    return out;
}

}  // namespace

// ---- drawing ----

void draw_search(const app::App& app, ui::Painter& p, ui::Area area, const SearchView& v,
                 const ui::Glyphs& g, FrameLayout& out) {
    const auto& st = app.styles;
    const std::size_t x = area.x, y = area.y, w = area.width, h = area.height;
    // Five rows is the least that gives the title, the query, one list row, the status and the
    // bottom row a line each. Below that, `out` stays untouched, so no cursor, list position or
    // row map is reported.
    if (h < 5)
        return;
    const auto& pn = *app.panels;
    // One blank column is kept on both sides; the test stops the unsigned subtraction from
    // wrapping.
    const std::size_t tw = w >= 2 ? w - 2 : 0;
    const bool ascii = app.ascii;
    const std::string_view sep = ascii ? ", " : " · ";
    const std::string room = room_name(app, v.room);

    // Title and result count.
    p.put(u16(x + 1), u16(y), str::cat("Search in #", room), tw,
          st.accent.add_modifier(pt_tui::modifier::Bold));
    // The "of" form appears when the total is larger than the number of hits held, as in "50 of
    // 340 results".
    if (!v.hits.empty()) {
        const std::string count =
            v.hits.size() < v.total
                ? str::cat(v.hits.size(), " of ", v.total, " results")
                : str::cat(v.hits.size(), " ", fmt::plural(v.hits.size(), "result", "results"));
        const std::size_t cw = safe::width(count);
        // The title was written first with the full width, so the count overwrites the end of a
        // long room name. At width 80 a 10-column count starts at x + 69 and leaves the last
        // column blank.
        if (cw + 20 < w)
            p.put(u16(x + w - 1 - cw), u16(y), count, cw, st.dim);
    }

    // The query line.
    const std::uint16_t qx = p.put(u16(x + 1), u16(y + 1), "Search: ", tw, st.base);
    // The label ends at x + 9, so subtracting 11 leaves two columns free on the right, and a
    // cursor standing just past a full line still lies inside the area.
    const std::size_t qw = w > 11 ? w - 11 : 0;
    const input::View qv = v.query.view(qw);
    p.put(qx, u16(y + 1), qv.text, qw, v.editing ? st.base : st.dim);
    // The cursor is reported only when typing goes to this field: editing, overlay focused and no
    // help box on top. The last test drops it when the label itself could not be written.
    if (v.editing && app.overlay_focused() && !v.help && qx > x + 1)
        out.edit_cursor = std::make_pair(u16(qx + qv.cursor_col), u16(y + 1));

    // From here `row` is the next free line. The syntax help and the messages push it down, and
    // the list begins wherever it ends up.
    std::size_t row = y + 2;
    // The help needs more than 8 rows, and gets its second wrapped line only from 12, so that a
    // low window keeps its rows for results.
    if (h > 8) {
        const std::string_view syntax =
            ascii ? "words, \"exact phrase\", -exclude, ext:pdf, type:video, size:>10MB, "
                    "from:alice, in:folder"
                  : "words · \"exact phrase\" · -exclude · ext:pdf · type:video · size:>10MB · "
                    "from:alice · in:folder";
        const auto lines = safe::wrap(syntax, tw);
        for (std::size_t i = 0; i < lines.size() && i < (h >= 12 ? 2u : 1u); ++i)
            p.put(u16(x + 1), u16(row++), lines[i], tw, st.dim);
    }
    {
        // Holds pointers into `v`, which outlives this block, so no text is copied. The error goes
        // in first because only one or two messages are shown and later ones are dropped.
        std::vector<std::pair<const std::string*, pt_tui::Style>> msgs;
        if (v.error)
            msgs.emplace_back(&*v.error, st.warn);
        for (const std::string& n : v.notes)
            msgs.emplace_back(&n, st.info);
        for (std::size_t i = 0; i < msgs.size() && i < (h >= 12 ? 2u : 1u); ++i)
            p.put(u16(x + 1), u16(row++), safe::truncate_width(*msgs[i].first, tw, g.ellipsis), tw,
                  msgs[i].second);
    }

    // The list.
    const std::size_t last_row = h >= 14 ? y + h - 5 : y + h - 3;
    // At least one row is assumed even when the lines above used up the space, and the comparison
    // avoids an unsigned wrap. With y 0, h 24 and the list starting at row 4, the last row is 19
    // and 16 rows fit.
    const std::size_t rows = last_row >= row ? last_row - row + 1 : 1;
    out.page_rows = rows;
    const std::size_t n = v.hits.size();
    // The stored selection may point past the end of the hits, so it is clamped before anything is
    // indexed with it; an empty list gives 0.
    const std::size_t selected = n == 0 ? 0 : std::min(v.selected, n - 1);
    std::size_t scroll = v.scroll;
    follow(scroll, selected, rows, n);
    // The view is const here, so the clamped selection and the scroll in use go back to the caller
    // through `out`.
    out.overlay = app::ListPlace{selected, scroll};
    // Because `rows` is never below 1, the rectangle could reach past the area; the intersection
    // cuts it back.
    out.hits.list_area = pt_tui::Rect{u16(x), u16(row), u16(w), u16(rows)}.intersection(area);
    const bool focused = app.overlay_focused();

    // A blank query gets the prompt even if an earlier answer exists. A typed one shows the
    // spinner until answered, and after that the text depends on whether some known shares are
    // still unsearched.
    if (n == 0) {
        const std::string_view q = pt_text::trim_white_space(v.query.text());
        std::string msg;
        if (!q.empty() && v.answered) {
            if (v.shares_searched < v.shares_known)
                msg = str::cat("No results yet ", ascii ? "-" : "—",
                               " file lists are still syncing (", v.shares_searched, " of ",
                               v.shares_known, " shares indexed)");
            else
                msg =
                    "Nobody who is online is sharing that. Files are searchable only while "
                    "their owner is online.";
        } else if (!q.empty()) {
            msg = str::cat(spinner(app), " Searching...");
        } else {
            msg = str::cat("Type a word to search for in #", room, ".");
        }
        const auto lines = safe::wrap(msg, tw);
        for (std::size_t i = 0; i < lines.size() && i < 2 && i < rows; ++i)
            p.put(u16(x + 1), u16(row + i), lines[i], tw, st.dim);
    }
    for (std::size_t i = 0; i < rows && scroll + i < n; ++i) {
        const std::size_t idx = scroll + i;
        const auto r = u16(row + i);
        // Maps the screen line to the index in the whole hit list, not to the line's offset: with
        // scroll 10 the third line maps to 12.
        out.hits.rows.push_back({r, idx});
        const api::SearchHit& hit = v.hits[idx];
        // While the query is being edited no row is highlighted, although the details below still
        // describe the selected hit.
        const bool sel = !v.editing && idx == selected;
        const pt_tui::Style rs =
            focused ? st.selection : st.selection.add_modifier(pt_tui::modifier::Dim);
        // The fill comes before the texts, which do not cover the whole line; filling later would
        // wipe them.
        if (sel)
            p.fill(pt_tui::Rect{u16(x), r, u16(w), 1}, rs);
        // On the selected row each text takes the row's style, so that single colours do not break
        // up the highlighted bar.
        auto style = [&](const pt_tui::Style& s) { return sel ? rs : s; };

        const api::HitSource* src = v.chosen_source(idx);
        // Having the file already wins over a cart tick. The tick is tested against the chosen
        // source's share and entries, so picking another source can change it, and a hit with no
        // chosen source shows an empty box.
        if (hit.have)
            p.put(u16(x + 1), r, "[=]", 3, style(st.dim));
        else if (src && cart::contains_all(pn.cart, src->share, src->entries))
            p.put(u16(x + 1), r, "[x]", 3, style(st.ok));
        else
            p.put(u16(x + 1), r, "[ ]", 3, style(st.base));

        std::string right;
        if (hit.have) {
            right = "(have)";
        } else if (hit.sources.size() >= 2) {
            // One online source is enough for the filled dot, since the file can then be fetched
            // from somebody.
            const bool any = std::any_of(hit.sources.begin(), hit.sources.end(),
                                         [](const api::HitSource& s) { return s.online; });
            right = str::cat(hit.sources.size(), " people have it ",
                             any ? (ascii ? "*" : "●") : (ascii ? "o" : "○"));
        } else if (hit.sources.size() == 1) {
            right = str::cat(hit.sources[0].online ? (ascii ? "*" : "●") : (ascii ? "o" : "○"), " ",
                             hit.sources[0].nick);
        }
        // Folder hits carry their size in the name text instead, so it is added on the right only
        // for single files.
        if (!hit.folder_files)
            right = str::cat(fmt::human_size(hit.size), "  ", right);
        // Half the width at most, so that a long nick cannot squeeze out the name.
        right = safe::truncate_width(right, w / 2, g.ellipsis);
        const std::size_t rw = safe::width(right);
        if (rw > 0 && rw + 1 < w)
            p.put(u16(x + w - 1 - rw), r, right, rw, style(st.dim));

        // The name starts at x + 5 and the right text ends one column before the edge, which takes
        // 6 columns besides `rw`. At width 80 with `rw` 20, 54 are free: 32 go to the name and at
        // least 22 to the folder. Below 31 free columns the name may use them all.
        const std::size_t free = w > 6 + rw ? w - 6 - rw : 0;
        const std::size_t name_w = free < 31 ? free : free * 3 / 5;
        std::string name;
        pt_tui::Style ns = st.base;
        if (hit.folder_files) {
            name = str::cat(hit.name, "/ (", *hit.folder_files, " matching ",
                            fmt::plural(*hit.folder_files, "file", "files"), sep,
                            fmt::human_size(hit.size), ")");
            ns = st.accent;
        } else {
            name = hit.name;
            ns = hit.have ? st.dim : st.base;
        }
        name = safe::truncate_width(name, name_w, g.ellipsis);
        const std::uint16_t nend = p.put(u16(x + 5), r, name, name_w, style(ns));
        // Measured from where the text really ended, so a short name passes its unused columns on
        // to the folder path.
        const std::size_t used = nend > x + 5 ? nend - (x + 5) : 0;
        // The last component is left off, so a path of one part has nothing to show. With 54 free
        // and 20 used, 33 columns remain after the blank; a rest of 4 or fewer is skipped as too
        // narrow to read.
        if (hit.path.size() > 1 && free > used + 1) {
            const std::size_t left = free - used - 1;
            if (left > 4)
                p.put(u16(nend + 1), r,
                      safe::truncate_width(joined(hit.path, hit.path.size() - 1), left, g.ellipsis),
                      left, style(st.dim));
        }
    }

    // Details of the selected hit.
    if (h >= 14 && selected < n) {
        const api::SearchHit& hit = v.hits[selected];
        p.put(u16(x + 1), u16(y + h - 4),
              safe::truncate_width(joined(hit.path, hit.path.size()), tw, g.ellipsis), tw, st.dim);
        // `chosen` may be shorter than the hit list; a hit without an entry counts as using its
        // first source.
        const std::size_t pick = selected < v.chosen.size() ? v.chosen[selected] : 0;
        std::string from;
        for (std::size_t i = 0; i < hit.sources.size(); ++i) {
            const api::HitSource& s = hit.sources[i];
            if (i > 0)
                from += "  ";
            // The arrow marks the source in use, and only where there is a choice to make.
            if (hit.sources.size() >= 2 && i == pick)
                from += ">";
            from += str::cat(s.nick, s.online ? (ascii ? "*" : "●") : (ascii ? "o" : "○"));
            if (s.verified)
                from += g.check;
        }
        p.put(u16(x + 1), u16(y + h - 3),
              safe::truncate_width(
                  str::cat("From: ", from, hit.sources.size() >= 2 ? "   (s: next source)" : ""),
                  tw, g.ellipsis),
              tw, st.base);
    }

    // What was searched.
    std::string status;
    // An answer takes precedence over `sent`, so the last known totals stay visible; the other two
    // texts apply only before the first answer.
    if (v.answered)
        status =
            str::cat("searched ", fmt::thousands(v.files_searched), " ",
                     fmt::plural(v.files_searched, "file", "files"), " in ", v.shares_searched, " ",
                     fmt::plural(v.shares_searched, "share", "shares"), sep, v.sharers_online, " ",
                     fmt::plural(v.sharers_online, "sharer", "sharers"), " online");
    else if (!v.sent)
        status = "Nothing searched yet.";
    else
        status = "Waiting for the first answer...";
    p.put(u16(x + 1), u16(y + h - 2), safe::truncate_width(status, tw, g.ellipsis), tw, st.dim);

    if (v.editing && n > 0)
        hint_bar(app, p, area,
                 {"type to search", "Down/Esc: results", "Tab: type in chat",
                  "Shift-Tab: other source"});
    else if (v.editing)
        hint_bar(app, p, area, {"type to search", "Tab: type in chat", "Esc: close"});
    else
        hint_bar(app, p, area,
                 {"Space tick", "Enter download", "a all", "s other source", "/ edit search",
                  "f filters", "c cart", "Esc/q close"});

    // Drawn last so that the box lies over the list, the status and the hints.
    if (v.help) {
        static constexpr std::string_view kHelp[] = {
            "Just type words: they must all appear in the name or folder.",
            "\"summer 2026\"   an exact phrase",
            "-draft           leave out anything with this word",
            "ext:pdf          only this file type (ext:jpg,png for several)",
            "type:video       image, video, audio, doc, archive, book, code",
            "size:>10MB       bigger than; size:<1GB smaller; size:1MB..5MB",
            "from:alice       only what alice shares",
            "in:folder        a folder name on the path",
            "",
            "Accents and capital letters do not matter. Press any key to close.",
        };
        std::size_t widest = 0;
        for (std::string_view l : kHelp)
            widest = std::max(widest, safe::width(l));
        // Four extra columns cover the border and a blank on both sides. The height of 12 is the
        // ten lines plus two borders, so a line added to `kHelp` needs a larger limit here.
        const std::size_t bw = std::min(widest + 4, w);
        const std::size_t bh = std::min<std::size_t>(h, 12);
        // Centres the box; an odd column or row left over falls to the right or the bottom.
        const pt_tui::Rect box{u16(x + (w - bw) / 2), u16(y + (h - bh) / 2), u16(bw), u16(bh)};
        draw_box(app, p, box, " Search filters ");
        const std::size_t lw = bw > 4 ? bw - 4 : 0;
        // Written as an addition so that a tiny `bh` cannot wrap; with 12 rows, indexes 0 to 9 are
        // drawn, and a lower box drops lines from the end.
        for (std::size_t i = 0; i + 2 < bh && i < std::size(kHelp); ++i)
            p.put(u16(box.x + 2), u16(box.y + 1 + i), kHelp[i], lw, st.base);
    }
}

// ---- keys ----

}  // namespace plumtrove::screen

namespace plumtrove::app {

using panels::Overlay;

}  // namespace plumtrove::app
