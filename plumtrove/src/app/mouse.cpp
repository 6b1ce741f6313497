// The mouse: clicks and the wheel mapped onto what the last frame drew.

#include <algorithm>
#include <limits>

#include "app/app.hpp"
#include "app/panels.hpp"

namespace plumtrove::app {

namespace {

using pt_tui::Mouse;
using pt_tui::MouseButton;
using pt_tui::MouseKind;

// `pos` moved by `delta` (negative: up), never below 0 nor past count - 1;
// with nothing listed it stays.
std::size_t moved(std::size_t pos, long delta, std::size_t count) {
    if (count == 0)
        return pos;
    if (delta < 0) {
        const auto d = static_cast<std::size_t>(-delta);
        return pos > d ? pos - d : 0;
    }
    const auto d = static_cast<std::size_t>(delta);
    if (d >= count || pos >= count - 1 - d)
        return count - 1;
    return pos + d;
}

}  // namespace

void App::handle_mouse(const Mouse& m) {
    const bool wheel_up = m.kind == MouseKind::ScrollUp;
    if (wheel_up || m.kind == MouseKind::ScrollDown) {
        const long dir = wheel_up ? -1 : 1;
        panels::Overlay* ov = panels->overlay ? &*panels->overlay : nullptr;

        // 1. Over the window list the wheel switches windows.
        if (window_list_area.contains(m.column, m.row)) {
            if (!(ov && ov->is<panels::Overlay::Dialog>()))
                next_buffer(wheel_up ? -1 : 1);
            return;
        }
        // 2. Copy mode: the wheel moves its cursor and nothing else.
        if (copy_mode) {
            if (copy_mode->window < buffers.size() && !buffers[copy_mode->window].lines.empty())
                copy_mode->cursor =
                    moved(copy_mode->cursor, 3 * dir, buffers[copy_mode->window].lines.size());
            return;
        }
        // 3. The open overlay.
        if (ov) {
            if (auto* s = ov->as<panels::Overlay::Shares>()) {
                s->selection =
                    moved(s->selection, dir, panels->catalogue.in_room(s->room, s->owner).size());
            } else if (auto* t = ov->as<panels::Overlay::Tree>()) {
                if (t->view && !t->view->help) {
                    tree::Tree& tr = t->view->tree;
                    tr.cursor = moved(tr.cursor, 3 * dir, tr.visible.size());
                    // The first shown row follows, for the height last drawn.
                    const std::size_t h = std::max<std::size_t>(panels->page_rows, 3);
                    if (tr.cursor < tr.scroll)
                        tr.scroll = tr.cursor;
                    else if (tr.cursor >= tr.scroll + h)
                        tr.scroll = tr.cursor + 1 - h;
                }
            } else if (auto* c = ov->as<panels::Overlay::Cart>()) {
                c->selection = moved(c->selection, 3 * dir, panels->cart.count);
            } else if (auto* l = ov->as<panels::Overlay::Limits>()) {
                l->selection = moved(l->selection, dir, 4);
            } else if (auto* th = ov->as<panels::Overlay::Themes>()) {
                const std::size_t before = th->selection;
                th->selection = moved(th->selection, dir, themes.size());
                if (th->selection != before)
                    preview_theme_idx(th->selection);
            } else if (auto* d = ov->as<panels::Overlay::Directory>()) {
                d->selection = moved(d->selection, dir, d->entries.size());
            } else if (auto* s = ov->as<panels::Overlay::Search>()) {
                if (s->view && !s->view->help && !s->view->hits.empty()) {
                    s->view->selected = moved(s->view->selected, 3 * dir, s->view->hits.size());
                    s->view->editing = false;
                }
            } else if (auto* h = ov->as<panels::Overlay::History>()) {
                if (h->view)
                    h->view->selected = moved(h->view->selected, 3 * dir, h->view->visible.size());
            } else if (auto* lg = ov->as<panels::Overlay::Log>()) {
                if (lg->view)
                    lg->view->selected =
                        moved(lg->view->selected, 3 * dir, lg->view->visible.size());
            }
            // A dialog does not move.
            return;
        }
        // 4. "(transfers)": the queue table, else the single-transfer table.
        if (in_transfers_buffer()) {
            if (!panels->queue.empty()) {
                queue::Queue& q = panels->queue;
                q.ensure_rows();
                q.set_cursor(moved(q.cursor(), 3 * dir, q.rows().size()));
            } else {
                transfers_scroll = moved(transfers_scroll, 3 * dir, transfers.size());
            }
            return;
        }
        // 5. The window's own scroll-back, by display rows.
        Buffer& b = buffers[current];
        if (wheel_up) {
            b.scroll = b.scroll > std::numeric_limits<std::size_t>::max() - 3
                           ? std::numeric_limits<std::size_t>::max()
                           : b.scroll + 3;
        } else {
            b.scroll = b.scroll > 3 ? b.scroll - 3 : 0;
            if (b.scroll == 0)
                b.new_while_scrolled = 0;
        }
        return;
    }

    if (m.kind != MouseKind::Down)
        return;  // releases, drags, moves and the sideways wheel do nothing

    if (m.button == MouseButton::Left) {
        // 1. A dialog answers only to its buttons.
        if (auto* d = panels->overlay ? panels->overlay->as<panels::Overlay::Dialog>() : nullptr) {
            // A click on a drawn button selects it and answers as Enter
            // would; a click anywhere else does nothing.
            for (const auto& b : panels->hits.buttons) {
                if (b.area.contains(m.column, m.row) && b.index < d->buttons.size()) {
                    d->selected = b.index;
                    panel_key(pt_tui::Key::of(pt_tui::KeyCode::Enter));
                    break;
                }
            }
            return;
        }
        const panels::MouseHits& hits = panels->hits;
        // 2.1 The input line takes the keyboard back.
        if (hits.input_area.contains(m.column, m.row)) {
            panels->focus = false;
            return;
        }
        // 2.2 The window list; its last column belongs to no row.
        if (window_list_area.contains(m.column, m.row)) {
            if (m.column + 1 < window_list_area.right()) {
                const std::size_t n = window_list_top + (m.row - window_list_area.y);
                if (n < buffers.size())
                    switch_to(n);
            }
            return;
        }
        // 2.3 A person in the people list: ask the node who it is.
        if (!panels->overlay && hits.people_area.contains(m.column, m.row)) {
            for (const auto& p : hits.people) {
                if (p.row == m.row) {
                    send(api::Command::Whois{p.key});
                    break;
                }
            }
            return;
        }
        // 2.4 A listed row.
        if (hits.list_area.contains(m.column, m.row)) {
            for (const auto& r : hits.rows) {
                if (r.row == m.row) {
                    handle_list_click(m.column, m.row, r.item);
                    break;
                }
            }
        }
        return;
    }

    // A right click on a person opens a private window with them (unless it
    // is the user).
    if (m.button != MouseButton::Right || panels->overlay)
        return;
    const panels::MouseHits& hits = panels->hits;
    if (!hits.people_area.contains(m.column, m.row))
        return;
    for (const auto& p : hits.people) {
        if (p.row != m.row)
            continue;
        if (me && p.key == me->key)
            return;
        if (auto person = person_of(p.key))
            open_dm(std::move(*person), true);
        return;
    }
}

void App::handle_list_click(std::uint16_t column, std::uint16_t row, std::size_t item) {
    panels->focus = true;
    // "Activate" below means App::panel_key with Enter (or Space where
    // said), as the keyboard would.
    const pt_tui::Key enter = pt_tui::Key::of(pt_tui::KeyCode::Enter);
    if (auto* ov = panels->overlay ? &*panels->overlay : nullptr) {
        if (auto* s = ov->as<panels::Overlay::Shares>()) {
            const bool again = s->selection == item;
            s->selection = item;
            if (again)
                panel_key(enter);
        } else if (auto* t = ov->as<panels::Overlay::Tree>()) {
            // A click left of a row's name ticks it (Space); a second click
            // on the cursor row opens it (Enter).
            if (t->view && !t->view->help && item < t->view->tree.visible.size()) {
                tree::Tree& tr = t->view->tree;
                const bool again = tr.cursor == item;
                tr.cursor = item;
                const auto tick = std::find_if(
                    panels->hits.tick_columns.begin(), panels->hits.tick_columns.end(),
                    [&](const panels::MouseHits::TickColumn& c) { return c.row == row; });
                if (tick != panels->hits.tick_columns.end() && column < tick->column)
                    panel_key(pt_tui::Key::chr(U' '));
                else if (again)
                    panel_key(enter);
            }
        } else if (auto* c = ov->as<panels::Overlay::Cart>()) {
            c->selection = panels->cart.count == 0 ? 0 : std::min(item, panels->cart.count - 1);
        } else if (auto* l = ov->as<panels::Overlay::Limits>()) {
            const std::size_t row = std::min<std::size_t>(item, 3);
            const bool again = l->selection == row;
            l->selection = row;
            if (again)
                panel_key(enter);
        } else if (auto* th = ov->as<panels::Overlay::Themes>()) {
            if (item < themes.size()) {
                const bool again = th->selection == item;
                th->selection = item;
                preview_theme_idx(item);
                if (again)
                    panel_key(enter);
            }
        } else if (auto* d = ov->as<panels::Overlay::Directory>()) {
            if (item < d->entries.size()) {
                const bool again = d->selection == item;
                d->selection = item;
                if (again)
                    panel_key(enter);
            }
        } else if (auto* s = ov->as<panels::Overlay::Search>()) {
            if (s->view && !s->view->help && item < s->view->hits.size()) {
                if (s->view->editing) {
                    s->view->editing = false;
                    s->view->selected = item;
                } else if (s->view->selected == item) {
                    panel_key(pt_tui::Key::chr(U' '));
                } else {
                    s->view->selected = item;
                }
            }
        } else if (auto* h = ov->as<panels::Overlay::History>()) {
            if (h->view && !h->view->visible.empty())
                h->view->selected = std::min(item, h->view->visible.size() - 1);
        } else if (auto* lg = ov->as<panels::Overlay::Log>()) {
            if (lg->view && !lg->view->visible.empty())
                lg->view->selected = std::min(item, lg->view->visible.size() - 1);
        }
        return;
    }
    if (in_transfers_buffer() && !panels->queue.empty()) {
        queue::Queue& q = panels->queue;
        q.ensure_rows();
        if (item >= q.rows().size())
            return;
        // A second click on the selected row acts as Enter on it (a group
        // row folds or unfolds).
        if (q.cursor() == item)
            panel_key(pt_tui::Key::of(pt_tui::KeyCode::Enter));
        else
            q.set_cursor(item);
    }
}

}  // namespace plumtrove::app
