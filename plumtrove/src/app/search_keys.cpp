// The search overlay's keys, opening it and sending its query when due.

#include <algorithm>

#include "app/app.hpp"
#include "app/cart.hpp"
#include "app/panel_keys.hpp"
#include "app/panels.hpp"
#include "app/search_panel.hpp"
#include "props.hpp"
#include "search.hpp"
#include "term/key_mods.hpp"
#include "text/fmt.hpp"
#include "text/safe.hpp"
#include "text/str_cat.hpp"
#include "time.hpp"

namespace plumtrove::keys {

namespace api = pt_node::api;
using key_mods::alt_alone;
using key_mods::ctrl_alone;
using key_mods::has;
using key_mods::typed;
using panels::Overlay;
using panels::OverlayStep;
using pt_tui::Key;
using pt_tui::KeyCode;
using search_panel::SearchView;

namespace {

// Folds ASCII letters only and returns other characters as they are, so Ctrl+W and Ctrl+w reach
// the same case below.
char32_t lower(char32_t c) {
    return c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c;
}

// The chosen sources are stored by hit index, so they must go together with the hits; otherwise
// new hits would inherit choices made for old ones.
void drop_hits(SearchView& v) {
    v.hits.clear();
    v.chosen.clear();
    v.selected = 0;
    v.scroll = 0;
    v.total = 0;
    v.answered = false;
}

}  // namespace

// Sends the query when it changed (Enter drops the old hits first); the
// typed query in an empty or unparsable form sends nothing.
void fire(app::App& app, SearchView& v, bool enter) {
    // Cleared before any return, so poll_search does not fire the same request again on its next
    // call.
    v.due.reset();
    // Trimmed before comparing, so an added trailing space does not count as a changed query.
    const std::string q(pt_text::trim_white_space(v.query.text()));
    if (q.empty()) {
        v.error.reset();
        drop_hits(v);
        // A cancel is sent only if a query was sent before. Forgetting it also lets the same text
        // be searched again after the line was emptied.
        if (v.sent) {
            v.sent.reset();
            app.send(api::Command::CancelSearch{v.id});
        }
        return;
    }
    auto parsed = pt_proto::search::parse(q);
    if (!parsed) {
        // Only the error changes: the old hits stay on show, and sent keeps the last query that
        // parsed.
        v.error = parsed.error().plain();
        return;
    }
    v.error.reset();
    // Typing "cats" and going back to "cat" before the query is due sends nothing, because "cat"
    // was the last one sent.
    if (v.sent && *v.sent == q)
        return;
    // A timed send keeps the old hits on screen until search_results replaces them; Enter clears
    // them at once.
    if (enter)
        drop_hits(v);
    v.sent = q;
    app.send(api::Command::Search{v.id, v.room, q, search_panel::kResultLimit});
}

// Handles a key in one of two modes, chosen by v.editing: typing in the query line or moving
// through the results. The returned step tells the caller to keep, close or replace the overlay,
// or that the key was not used.
OverlayStep search_key(app::App& app, SearchView& v, const Key& k) {
    // While help is shown, any key only closes it and has no other effect.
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
    // Signed, because PageUp passes it negated to step_within. With 20 visible rows it is 19, and
    // never less than 2.
    const long page = static_cast<long>(std::max<std::size_t>(app.panels->page_rows, 3) - 1);

    // Handled ahead of the mode split, so the source can be changed while the query line is being
    // edited too.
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
                // Without hits there is no list to enter, so the query line keeps the keys.
                if (n > 0)
                    v.editing = false;
                break;
            case KeyCode::PageUp:
            case KeyCode::PageDown:
                if (n > 0) {
                    v.editing = false;
                    // Leaves the query line and moves the selection in the same press.
                    v.selected =
                        step_within(v.selected, k.code == KeyCode::PageUp ? -page : page, n);
                }
                break;
            case KeyCode::Enter:
                // Sends a waiting query now. If it is new, fire drops the hits, so the test below
                // leaves the user in the query line; if it was already sent, the hits survive and
                // Enter moves into the list.
                if (v.due)
                    fire(app, v, true);
                if (!v.hits.empty())
                    v.editing = false;
                break;
            case KeyCode::Esc:
                // Esc takes two presses when there are hits: the first goes to the list and the
                // second closes the overlay from there.
                if (n == 0)
                    return OverlayStep::close();
                v.editing = false;
                break;
            default:
                break;
        }
        // Cursor movements leave edited false, so they do not put off or trigger a search.
        if (edited)
            v.touch(now);
        clamp();
        return OverlayStep::keep();
    }

    // The result list.
    switch (k.code) {
        case KeyCode::Up:
            // Up from the first hit, or from an empty list, returns to the query line. Otherwise
            // both values are at least 1, so the subtraction cannot wrap; a stale selection of 7
            // with 3 hits becomes 2.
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
            // An empty cart is filled with the selected hit first. A cart with something in it
            // goes to the plan as it is, without adding the selected hit.
            if (app.panels->cart.shares.empty())
                app.tick_hit(v, v.selected);
            // Tested again because tick_hit may have added nothing.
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
                    // The cart overlay replaces the search only when it has something to show;
                    // otherwise the break leads to the common exit and the search stays.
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

}  // namespace plumtrove::keys

namespace plumtrove::app {

using panels::Overlay;

// Reuses an open search for the same room, keeping its hits, and builds a new view otherwise.
// Without a query the existing text is left alone. A given query is not sent here: it is marked
// due now, and the next poll_search sends it.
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
    // A fresh id for each view makes search_results ignore answers meant for an earlier overlay.
    view->id = ++panels->search_ids;
    view->room = *room;
    view->editing = true;
    if (query) {
        view->query.insert_str(*query);
        view->due = clock.now();
    }
    open_overlay(Overlay{Overlay::Search{std::move(view)}});
}

// The time at which poll_search has work to do, or nothing when no search is open or no query is
// waiting.
std::optional<std::chrono::steady_clock::time_point> App::search_due() const {
    const auto* s = panels->overlay ? panels->overlay->as<Overlay::Search>() : nullptr;
    if (!s || !s->view)
        return std::nullopt;
    return s->view->due;
}

// True means that a due query was processed, not that a search was sent: fire may find the text
// empty, invalid or unchanged.
bool App::poll_search(std::chrono::steady_clock::time_point now) {
    auto* s = panels->overlay ? panels->overlay->as<Overlay::Search>() : nullptr;
    if (!s || !s->view || !s->view->due || *s->view->due > now)
        return false;
    keys::fire(*this, *s->view, false);
    return true;
}

void App::cycle_source(search_panel::SearchView& v, bool backwards) {
    // Also covers an empty result list, where index 0 is already out of range.
    if (v.selected >= v.hits.size())
        return;
    const std::size_t n = v.hits[v.selected].sources.size();
    // A single source leaves nothing to switch to, and zero sources would make the modulo below
    // divide by zero.
    if (n < 2)
        return;
    // Grown on first use; hits without a choice so far start at source 0.
    if (v.chosen.size() < v.hits.size())
        v.chosen.resize(v.hits.size(), 0);
    std::size_t& c = v.chosen[v.selected];
    // With 3 sources, forwards from 2 gives 0 and backwards from 0 gives (0 + 3 - 1) % 3 = 2.
    // Adding n before subtracting keeps the unsigned value from wrapping, and c % n first brings a
    // choice beyond the current sources back into range.
    c = backwards ? (c % n + n - 1) % n : (c + 1) % n;
}

}  // namespace plumtrove::app
