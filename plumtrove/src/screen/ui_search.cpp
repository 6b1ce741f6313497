// The search overlay: opening it, firing the typed query after a pause,
// drawing the results with their sources, and its keys.

#include <algorithm>

#include "app/app.hpp"
#include "app/panels.hpp"
#include "props.hpp"
#include "screen/cart.hpp"
#include "screen/overlay_parts.hpp"
#include "screen/search_panel.hpp"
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
char32_t lower(char32_t c) {
    return c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c;
}

std::string room_name(const app::App& app, const api::RoomId& room) {
    auto it = app.rooms.find(room);
    return it == app.rooms.end() ? std::string() : it->second.name;
}

std::string joined(const std::vector<std::string>& parts, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count && i < parts.size(); ++i) {
        if (i > 0)
            out += '/';
        out += parts[i];
    }
    return out;
}

void drop_hits(SearchView& v) {
    v.hits.clear();
    v.chosen.clear();
    v.selected = 0;
    v.scroll = 0;
    v.total = 0;
    v.answered = false;
}

// Sends the query when it changed (Enter drops the old hits first); the
// typed query in an empty or unparsable form sends nothing.
void fire(app::App& app, SearchView& v, bool enter) {
    v.due.reset();
    const std::string q(pt_text::trim_white_space(v.query.text()));
    if (q.empty()) {
        v.error.reset();
        drop_hits(v);
        if (v.sent) {
            v.sent.reset();
            app.send(api::Command::CancelSearch{v.id});
        }
        return;
    }
    auto parsed = pt_proto::search::parse(q);
    if (!parsed) {
        v.error = parsed.error().plain();
        return;
    }
    v.error.reset();
    if (v.sent && *v.sent == q)
        return;
    if (enter)
        drop_hits(v);
    v.sent = q;
    app.send(api::Command::Search{v.id, v.room, q, search_panel::kResultLimit});
}

}  // namespace

// ---- drawing ----

void draw_search(app::App& app, ui::Painter& p, ui::Area area, SearchView& v, const ui::Glyphs& g) {
    const auto& st = app.styles;
    const std::size_t x = area.x, y = area.y, w = area.width, h = area.height;
    if (h < 5)
        return;
    auto& pn = *app.panels;
    const std::size_t tw = w >= 2 ? w - 2 : 0;
    const bool ascii = app.ascii;
    const std::string_view sep = ascii ? ", " : " · ";
    const std::string room = room_name(app, v.room);

    // Title and result count.
    p.put(u16(x + 1), u16(y), str::cat("Search in #", room), tw,
          st.accent.add_modifier(pt_tui::modifier::Bold));
    if (!v.hits.empty()) {
        const std::string count =
            v.hits.size() < v.total
                ? str::cat(v.hits.size(), " of ", v.total, " results")
                : str::cat(v.hits.size(), " ", fmt::plural(v.hits.size(), "result", "results"));
        const std::size_t cw = safe::width(count);
        if (cw + 20 < w)
            p.put(u16(x + w - 1 - cw), u16(y), count, cw, st.dim);
    }

    // The query line.
    const std::uint16_t qx = p.put(u16(x + 1), u16(y + 1), "Search: ", tw, st.base);
    const std::size_t qw = w > 11 ? w - 11 : 0;
    const input::View qv = v.query.view(qw);
    p.put(qx, u16(y + 1), qv.text, qw, v.editing ? st.base : st.dim);
    if (v.editing && app.overlay_focused() && !v.help && qx > x + 1)
        pn.edit_cursor = std::make_pair(u16(qx + qv.cursor_col), u16(y + 1));

    std::size_t row = y + 2;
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
    const std::size_t rows = last_row >= row ? last_row - row + 1 : 1;
    pn.page_rows = rows;
    const std::size_t n = v.hits.size();
    v.selected = n == 0 ? 0 : std::min(v.selected, n - 1);
    follow(v.scroll, v.selected, rows, n);
    pn.hits.list_area = pt_tui::Rect{u16(x), u16(row), u16(w), u16(rows)}.intersection(area);
    const bool focused = app.overlay_focused();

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
    for (std::size_t i = 0; i < rows && v.scroll + i < n; ++i) {
        const std::size_t idx = v.scroll + i;
        const auto r = u16(row + i);
        pn.hits.rows.push_back({r, idx});
        const api::SearchHit& hit = v.hits[idx];
        const bool sel = !v.editing && idx == v.selected;
        const pt_tui::Style rs =
            focused ? st.selection : st.selection.add_modifier(pt_tui::modifier::Dim);
        if (sel)
            p.fill(pt_tui::Rect{u16(x), r, u16(w), 1}, rs);
        auto style = [&](const pt_tui::Style& s) { return sel ? rs : s; };

        const api::HitSource* src = v.chosen_source(idx);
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
            const bool any = std::any_of(hit.sources.begin(), hit.sources.end(),
                                         [](const api::HitSource& s) { return s.online; });
            right = str::cat(hit.sources.size(), " people have it ",
                             any ? (ascii ? "*" : "●") : (ascii ? "o" : "○"));
        } else if (hit.sources.size() == 1) {
            right = str::cat(hit.sources[0].online ? (ascii ? "*" : "●") : (ascii ? "o" : "○"), " ",
                             hit.sources[0].nick);
        }
        if (!hit.folder_files)
            right = str::cat(fmt::human_size(hit.size), "  ", right);
        right = safe::truncate_width(right, w / 2, g.ellipsis);
        const std::size_t rw = safe::width(right);
        if (rw > 0 && rw + 1 < w)
            p.put(u16(x + w - 1 - rw), r, right, rw, style(st.dim));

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
        const std::size_t used = nend > x + 5 ? nend - (x + 5) : 0;
        if (hit.path.size() > 1 && free > used + 1) {
            const std::size_t left = free - used - 1;
            if (left > 4)
                p.put(u16(nend + 1), r,
                      safe::truncate_width(joined(hit.path, hit.path.size() - 1), left, g.ellipsis),
                      left, style(st.dim));
        }
    }

    // Details of the selected hit.
    if (h >= 14 && v.selected < n) {
        const api::SearchHit& hit = v.hits[v.selected];
        p.put(u16(x + 1), u16(y + h - 4),
              safe::truncate_width(joined(hit.path, hit.path.size()), tw, g.ellipsis), tw, st.dim);
        const std::size_t pick = v.selected < v.chosen.size() ? v.chosen[v.selected] : 0;
        std::string from;
        for (std::size_t i = 0; i < hit.sources.size(); ++i) {
            const api::HitSource& s = hit.sources[i];
            if (i > 0)
                from += "  ";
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
        app.hint_bar(p, area,
                     {"type to search", "Down/Esc: results", "Tab: type in chat",
                      "Shift-Tab: other source"});
    else if (v.editing)
        app.hint_bar(p, area, {"type to search", "Tab: type in chat", "Esc: close"});
    else
        app.hint_bar(p, area,
                     {"Space tick", "Enter download", "a all", "s other source", "/ edit search",
                      "f filters", "c cart", "Esc/q close"});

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
        const std::size_t bw = std::min(widest + 4, w);
        const std::size_t bh = std::min<std::size_t>(h, 12);
        const pt_tui::Rect box{u16(x + (w - bw) / 2), u16(y + (h - bh) / 2), u16(bw), u16(bh)};
        app.draw_box(p, box, " Search filters ");
        const std::size_t lw = bw > 4 ? bw - 4 : 0;
        for (std::size_t i = 0; i + 2 < bh && i < std::size(kHelp); ++i)
            p.put(u16(box.x + 2), u16(box.y + 1 + i), kHelp[i], lw, st.base);
    }
}

// ---- keys ----

OverlayStep search_key(app::App& app, SearchView& v, const Key& k) {
    if (v.help) {
        v.help = false;
        return OverlayStep::keep();
    }
    const std::size_t n = v.hits.size();
    auto clamp = [&] {
        if (!v.hits.empty())
            v.selected = std::min(v.selected, v.hits.size() - 1);
    };
    const auto now = app.clock.now();
    const long page = static_cast<long>(std::max<std::size_t>(app.panels->page_rows, 3) - 1);

    if (k.code == KeyCode::BackTab) {
        app.cycle_source(v, true);
        clamp();
        return OverlayStep::keep();
    }
    if (k.code == KeyCode::Tab)
        return OverlayStep::unused();

    if (v.editing) {
        input::InputLine& q = v.query;
        const bool ctrl = ctrl_alone(k), alt = alt_alone(k);
        bool edited = false;
        switch (k.code) {
            case KeyCode::Char:
                if (typed(k)) {
                    q.insert_char(k.ch);
                    edited = true;
                } else if (ctrl) {
                    switch (lower(k.ch)) {
                        case U'w':
                            q.kill_word_back();
                            edited = true;
                            break;
                        case U'k':
                            q.kill_to_end();
                            edited = true;
                            break;
                        case U'u':
                            q.kill_to_start();
                            edited = true;
                            break;
                        case U'a':
                            q.home();
                            break;
                        case U'e':
                            q.end();
                            break;
                        default:
                            break;
                    }
                } else if (alt) {
                    switch (lower(k.ch)) {
                        case U'b':
                            q.word_left();
                            break;
                        case U'f':
                            q.word_right();
                            break;
                        case U'd':
                            q.kill_word_forward();
                            edited = true;
                            break;
                        default:
                            break;
                    }
                }
                break;
            case KeyCode::Backspace:
                if (ctrl || alt)
                    q.kill_word_back();
                else
                    q.backspace();
                edited = true;
                break;
            case KeyCode::Delete:
                if (ctrl)
                    q.kill_word_forward();
                else
                    q.del();
                edited = true;
                break;
            case KeyCode::Home:
                q.home();
                break;
            case KeyCode::End:
                q.end();
                break;
            case KeyCode::Left:
                if (ctrl)
                    q.word_left();
                else
                    q.left();
                break;
            case KeyCode::Right:
                if (ctrl)
                    q.word_right();
                else
                    q.right();
                break;
            case KeyCode::Down:
                if (n > 0)
                    v.editing = false;
                break;
            case KeyCode::PageUp:
            case KeyCode::PageDown:
                if (n > 0) {
                    v.editing = false;
                    v.selected =
                        step_within(v.selected, k.code == KeyCode::PageUp ? -page : page, n);
                }
                break;
            case KeyCode::Enter:
                if (v.due)
                    fire(app, v, true);
                if (!v.hits.empty())
                    v.editing = false;
                break;
            case KeyCode::Esc:
                if (n == 0)
                    return OverlayStep::close();
                v.editing = false;
                break;
            default:
                break;
        }
        if (edited)
            v.touch(now);
        clamp();
        return OverlayStep::keep();
    }

    // The result list.
    switch (k.code) {
        case KeyCode::Up:
            if (v.selected == 0 || n == 0)
                v.editing = true;
            else
                v.selected = std::min(v.selected, n) - 1;
            break;
        case KeyCode::Down:
            v.selected = step_within(v.selected, 1, n);
            break;
        case KeyCode::Home:
            v.selected = 0;
            break;
        case KeyCode::End:
            v.selected = n == 0 ? 0 : n - 1;
            break;
        case KeyCode::PageUp:
            v.selected = step_within(v.selected, -page, n);
            break;
        case KeyCode::PageDown:
            v.selected = step_within(v.selected, page, n);
            break;
        case KeyCode::Esc:
            return OverlayStep::close();
        case KeyCode::Enter:
            if (app.panels->cart.shares.empty())
                app.tick_hit(v, v.selected);
            if (app.panels->cart.shares.empty())
                app.set_flash(
                    "Nothing to download there: that one is already downloaded or queued.");
            else
                app.start_plan();
            break;
        case KeyCode::Char:
            switch (k.ch) {
                case U's':
                    app.cycle_source(v, false);
                    break;
                case U'/':
                case U'e':
                    v.editing = true;
                    break;
                case U'f':
                    v.help = true;
                    break;
                case U'q':
                    return OverlayStep::close();
                case U'y':
                    app.copy_hit(v, false);
                    break;
                case U'Y':
                    app.copy_hit(v, true);
                    break;
                case U' ':
                    app.tick_hit(v, v.selected);
                    break;
                case U'a':
                    app.tick_all_hits(v);
                    break;
                case U'c':
                    if (app.panels->cart.shares.empty()) {
                        app.set_flash(
                            "Your cart is empty. Press Space on a result to tick it first.");
                        break;
                    }
                    return OverlayStep::replace(Overlay{Overlay::Cart{}});
                default:
                    break;
            }
            break;
        default:
            break;
    }
    clamp();
    return OverlayStep::keep();
}

}  // namespace plumtrove::screen

namespace plumtrove::app {

using panels::Overlay;

void App::open_search(std::optional<std::string_view> query) {
    auto room = need_room();
    if (!room)
        return;
    if (auto* s = panels->overlay ? panels->overlay->as<Overlay::Search>() : nullptr;
        s && s->view && s->view->room == *room) {
        s->view->editing = true;
        panels->focus = true;
        if (query) {
            s->view->query.clear();
            s->view->query.insert_str(*query);
            s->view->due = clock.now();
        }
        return;
    }
    drop_overlay();
    auto view = std::make_unique<search_panel::SearchView>();
    view->id = ++panels->search_ids;
    view->room = *room;
    view->editing = true;
    if (query) {
        view->query.insert_str(*query);
        view->due = clock.now();
    }
    open_overlay(Overlay{Overlay::Search{std::move(view)}});
}

std::optional<std::chrono::steady_clock::time_point> App::search_due() const {
    const auto* s = panels->overlay ? panels->overlay->as<Overlay::Search>() : nullptr;
    if (!s || !s->view)
        return std::nullopt;
    return s->view->due;
}

bool App::poll_search(std::chrono::steady_clock::time_point now) {
    auto* s = panels->overlay ? panels->overlay->as<Overlay::Search>() : nullptr;
    if (!s || !s->view || !s->view->due || *s->view->due > now)
        return false;
    screen::fire(*this, *s->view, false);
    return true;
}

void App::cycle_source(search_panel::SearchView& v, bool backwards) {
    if (v.selected >= v.hits.size())
        return;
    const std::size_t n = v.hits[v.selected].sources.size();
    if (n < 2)
        return;
    if (v.chosen.size() < v.hits.size())
        v.chosen.resize(v.hits.size(), 0);
    std::size_t& c = v.chosen[v.selected];
    c = backwards ? (c % n + n - 1) % n : (c + 1) % n;
}

}  // namespace plumtrove::app
