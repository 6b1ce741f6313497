// Key handling: who takes a key (dialog, Esc prefix, paste, copy mode, the
// find bar, a focused panel, the input line), and the find bar itself.

#include <algorithm>

#include "app/app.hpp"
#include "app/panels.hpp"
#include "props.hpp"
#include "search.hpp"
#include "term/key_mods.hpp"
#include "text/safe.hpp"
#include "text/str_cat.hpp"
#include "transform.hpp"

namespace plumtrove::app {

namespace {

using pt_tui::Key;
using pt_tui::KeyCode;

using key_mods::alt_alone;
using key_mods::ctrl_alone;
using key_mods::ctrl_alt;
using key_mods::has;
// Shift is not looked at, so a shifted key still counts as plain.
bool no_ctrl_alt(const Key& k) {
    return !has(k, pt_tui::kCtrl) && !has(k, pt_tui::kAlt);
}

// The character as bindings compare it: A to Z as a to z.
char32_t bound(const Key& k) {
    // This lets a binding work with Shift or Caps Lock on: V (86) becomes 86 - 65 + 97 = 118,
    // which is v. Only ASCII letters are changed.
    return k.ch >= U'A' && k.ch <= U'Z' ? k.ch - U'A' + U'a' : k.ch;
}
bool is_char(const Key& k, char32_t lower) {
    return k.code == KeyCode::Char && bound(k) == lower;
}
bool is_digit(const Key& k) {
    return k.code == KeyCode::Char && k.ch >= U'0' && k.ch <= U'9';
}

std::size_t page_of(std::size_t chat_height) {
    // One row less than the chat height, so a page move keeps a line of context: 24 rows give 23.
    // Heights of 0 and 1 are raised to 2 first, so the result is at least 1 and never wraps.
    return std::max<std::size_t>(chat_height, 2) - 1;
}

}  // namespace

// ---- the find bar ----

void App::open_find(std::optional<std::string_view> first) {
    // Copy mode and an open overlay would take keys ahead of the bar or cover it, so both end
    // first.
    copy_mode.reset();
    drop_overlay();
    if (in_transfers_buffer()) {
        // The transfers window is taken to be the last buffer, so the last chat is the one before
        // it: with 5 buffers, index 3. The remembered window is limited to that, since windows may
        // have closed in the meantime.
        const std::size_t last_chat = buffers.size() >= 2 ? buffers.size() - 2 : 0;
        switch_to(std::min(prev_window, last_chat));
    }
    FindBar bar;
    if (first)
        bar.input.insert_str(safe::safe(*first, 120));
    // The window is noted after any switch above, so the bar is tied to the chat it searches and
    // not to the transfers window.
    bar.window = current;
    find = std::move(bar);
    recompute_find();
}

namespace {

// What the find bar searches in a line: the nick, a space and the text of a
// chat or action line, else the line's text.
void search_text(const Line& line, std::string& out) {
    // The caller's string is emptied and filled again, so a loop over many lines can reuse its
    // storage. The nick and text form one string, so a query can match across the space between
    // them.
    out.clear();
    if (const std::string* nick = line.kind.nick()) {
        out += *nick;
        out += ' ';
    }
    out += line.kind.text();
}

}  // namespace

// Rebuilds the matches from the current query. They are line indices in rising order, and the
// newest one becomes current. Callers must expect the bar itself to be gone afterwards, since it
// closes when its window no longer exists.
void App::recompute_find() {
    if (!find)
        return;
    if (find->window >= buffers.size()) {
        find.reset();
        return;
    }
    FindBar& f = *find;
    // The old matches go before the query is tested, so an empty query leaves none rather than the
    // last results.
    f.matches.clear();
    f.current = 0;
    const std::string_view query = pt_text::trim_white_space(f.input.text());
    if (query.empty())
        return;
    const Buffer& b = buffers[f.window];
    const auto& lines = b.lines;
    const std::string folded = pt_proto::search::fold(query);
    std::string hay;
    if (folded.empty()) {
        // Nothing is left of the query in search form (only marks, say):
        // compare lower case instead.
        const std::string lowered = pt_text::to_lower(query);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            search_text(lines[i], hay);
            if (pt_text::to_lower(hay).find(lowered) != std::string::npos)
                f.matches.push_back(i);
        }
    } else {
        // Bring the cache of search forms in step with the window: lines
        // dropped from the front go, lines added since are folded once.
        const std::uint64_t base = b.pushed - lines.size();
        // base is the running number of the oldest line still held: with 1200 pushed and 1000 held
        // it is 200. The cache covers numbers from folded_base on. If it starts after base, or
        // reaches past what was pushed, it cannot belong to these lines and is built anew.
        if (f.folded_base > base || f.folded_base + f.folded.size() > b.pushed) {
            f.folded.clear();
            f.folded_base = base;
        }
        // With folded_base at 150 and base at 200, fifty entries leave the front, one for each
        // line the window has dropped.
        while (f.folded_base < base && !f.folded.empty()) {
            f.folded.pop_front();
            ++f.folded_base;
        }
        // The cache can run out before it reaches base. If it covered 100 to 149 and base is 200,
        // the loop stops at 150, and the start has to jump to 200 for the numbers to agree again.
        if (f.folded.empty())
            f.folded_base = base;
        // The cache size is also the index of the first line without a search form. Once this loop
        // ends, entry i belongs to line i, which the search below relies on.
        while (f.folded.size() < lines.size()) {
            search_text(lines[f.folded.size()], hay);
            f.folded.push_back(pt_proto::search::fold(hay));
        }
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (f.folded[i].find(folded) != std::string::npos)
                f.matches.push_back(i);
    }
    if (!f.matches.empty())
        f.current = f.matches.size() - 1;
}

namespace {

// Steps through the matches: older goes down the list (wrapping to the
// newest), newer up it (wrapping to the oldest).
void step_match(FindBar& f, bool newer) {
    // With no matches there is no valid index, and size() - 1 would wrap.
    if (f.matches.empty())
        return;
    // With 3 matches, newer from index 2 goes to 0 and older from 0 goes to 2. The ends are tested
    // before stepping, so the unsigned index neither overruns nor wraps.
    if (newer)
        f.current = f.current + 1 >= f.matches.size() ? 0 : f.current + 1;
    else
        f.current = f.current == 0 ? f.matches.size() - 1 : f.current - 1;
}

// Taken ends the handling of the key; PassOn lets handle_key go on to the focused panel and then
// the input line.
enum class FindResult { Taken, PassOn };

}  // namespace

namespace {

// The find bar's keys. The keys it does not take (Ctrl-L, and the window
// keys, which close it first) continue with the input-line table.
FindResult find_key(App& app, const Key& k) {
    // The bar must be open. Both references point into it, so every branch that resets it returns
    // at once.
    FindBar& f = *app.find;
    InputLine& in = f.input;
    const bool alt = has(k, pt_tui::kAlt);
    // Alt with an arrow counts even when Ctrl is held too, matching the input-line table, which
    // also tests Alt alone for its window switch.
    if (alt && (k.code == KeyCode::Left || k.code == KeyCode::Right)) {
        app.find.reset();
        return FindResult::PassOn;
    }
    if (alt_alone(k) && (is_digit(k) || is_char(k, U'a'))) {
        app.find.reset();
        return FindResult::PassOn;
    }
    // The bar stays open here, as clearing the screen does not change the window it searches.
    if (ctrl_alone(k) && is_char(k, U'l'))
        return FindResult::PassOn;

    bool edit = true;  // the text or cursor changed: search again
    switch (k.code) {
        case KeyCode::Backspace:
            if (has(k, pt_tui::kCtrl) || alt)
                in.kill_word_back();
            else
                in.backspace();
            break;
        case KeyCode::Enter:
            // Enter goes to older matches and Shift-Enter to newer ones. Stepping must clear edit,
            // because a new search would set the current match back to the newest.
            step_match(f, has(k, pt_tui::kShift));
            edit = false;
            break;
        case KeyCode::Up:
            step_match(f, false);
            edit = false;
            break;
        case KeyCode::Down:
            step_match(f, true);
            edit = false;
            break;
        case KeyCode::Left:
            // Cursor moves leave edit set, so they too search again and return to the newest
            // match.
            ctrl_alone(k) ? in.word_left() : in.left();
            break;
        case KeyCode::Right:
            ctrl_alone(k) ? in.word_right() : in.right();
            break;
        case KeyCode::Home:
            in.home();
            break;
        case KeyCode::End:
            in.end();
            break;
        case KeyCode::Delete:
            ctrl_alone(k) ? in.kill_word_forward() : in.del();
            break;
        case KeyCode::Esc:
            app.find.reset();
            return FindResult::Taken;
        case KeyCode::Char:
            if (ctrl_alone(k)) {
                switch (bound(k)) {
                    case U'a':
                        in.home();
                        break;
                    case U'e':
                        in.end();
                        break;
                    case U'k':
                        in.kill_to_end();
                        break;
                    case U'u':
                        in.kill_to_start();
                        break;
                    case U'w':
                        in.kill_word_back();
                        break;
                    case U'n':
                        step_match(f, true);
                        edit = false;
                        break;
                    case U'p':
                        step_match(f, false);
                        edit = false;
                        break;
                    default:
                        edit = false;
                }
            } else if (alt_alone(k)) {
                switch (bound(k)) {
                    case U'b':
                        in.word_left();
                        break;
                    case U'd':
                        in.kill_word_forward();
                        break;
                    case U'f':
                        in.word_right();
                        break;
                    default:
                        edit = false;
                }
            } else {
                in.insert_char(k.ch);
            }
            break;
        default:  // PageUp, PageDown, Tab, BackTab, Insert, function keys
            edit = false;
    }
    // The search may close the bar, so nothing after it may use f or in.
    if (edit)
        app.recompute_find();
    return FindResult::Taken;
}

}  // namespace

// ---- keys ----

void App::handle_key(const Key& k) {
    // 1. Releases are ignored.
    if (k.kind == pt_tui::KeyKind::Release)
        return;

    // 2. Ctrl-C before everything, dialogs included; only a press counts.
    if (ctrl_alone(k) && is_char(k, U'c')) {
        if (k.kind == pt_tui::KeyKind::Press)
            request_quit(true);
        return;
    }

    // 3. A dialog takes every other key but Ctrl-L.
    if (panels->overlay && panels->overlay->is<panels::Overlay::Dialog>()) {
        // The result of panel_key is not looked at: even a key the dialog has no use for stops
        // here and cannot reach the text behind it.
        if (ctrl_alone(k) && is_char(k, U'l'))
            queue_action(TermAction::Clear{});
        else
            panel_key(k);
        return;
    }

    // 4. The Esc prefix: the next key within 4 ticks acts as with Alt.
    if (esc_ticks > 0) {
        // Any key uses up the prefix, whether or not it means anything after Esc. Only digits and
        // a are acted on here; another key, say b, goes on as itself and not as Alt-b.
        esc_ticks = 0;
        if (!has(k, pt_tui::kCtrl) && !panel_has_focus() && k.code == KeyCode::Char) {
            if (is_digit(k)) {
                digit_to_buffer(k.ch);
                return;
            }
            if (is_char(k, U'a')) {
                jump_activity();
                return;
            }
        }
    }

    // 5. Paste from the clipboard: Ctrl-V (Shift allowed) or Shift-Insert.
    const bool ctrl_v = is_char(k, U'v') && has(k, pt_tui::kCtrl) && !has(k, pt_tui::kAlt);
    const bool shift_insert =
        k.code == KeyCode::Insert && has(k, pt_tui::kShift) && !has(k, pt_tui::kAlt);
    if (ctrl_v || shift_insert) {
        auto text = clip.get();
        // A clipboard that cannot be read changes nothing in the input; the reason is shown, cut
        // to a short length.
        if (!text) {
            set_flash(str::cat("Could not read the clipboard (",
                               safe::safe(text.error().message(), 60),
                               "). Try your terminal's own paste (Shift-Insert or right-click)."));
        } else {
            paste_text(*text);
        }
        return;
    }

    // 6. Copy mode and the find bar switch with Ctrl-Y and Ctrl-G.
    if (ctrl_alone(k) && is_char(k, U'y')) {
        // Copy mode and the find bar exclude each other: starting one ends the other, here and in
        // open_find.
        if (copy_mode) {
            copy_mode.reset();
        } else {
            find.reset();
            start_copy_mode();
        }
        return;
    }
    if (ctrl_alone(k) && is_char(k, U'g')) {
        if (find)
            find.reset();
        else
            open_find(std::nullopt);
        return;
    }

    // 7. Copy mode takes the keys without Ctrl and Alt.
    if (copy_mode && no_ctrl_alt(k)) {
        // The keys work on a copy while the member is already empty. Each early return below
        // therefore leaves copy mode off, and only the assignment at the end of the block turns it
        // back on.
        CopyMode cm = *copy_mode;
        copy_mode.reset();
        // Copy mode belongs to the window it was started in. After a switch, or with no lines, it
        // stays off and the key is handled as if the mode had not been on. The test for lines also
        // keeps size() - 1 from wrapping.
        if (cm.window == current && !buffers[current].lines.empty()) {
            const std::size_t last = buffers[current].lines.size() - 1;
            const std::size_t page = page_of(chat_height);
            // The window may hold fewer lines than when the cursor was last set, so it is limited
            // before any move.
            cm.cursor = std::min(cm.cursor, last);
            switch (k.code) {
                case KeyCode::Up:
                    cm.cursor = cm.cursor > 0 ? cm.cursor - 1 : 0;
                    break;
                case KeyCode::Down:
                    cm.cursor = std::min(cm.cursor + 1, last);
                    break;
                case KeyCode::Home:
                    cm.cursor = 0;
                    break;
                case KeyCode::End:
                    cm.cursor = last;
                    break;
                case KeyCode::PageUp:
                    cm.cursor = cm.cursor > page ? cm.cursor - page : 0;
                    break;
                case KeyCode::PageDown:
                    cm.cursor = std::min(cm.cursor + page, last);
                    break;
                case KeyCode::Esc:
                    set_flash("Copy cancelled.");
                    return;
                case KeyCode::Enter:
                    break;
                case KeyCode::Char:
                    if (k.ch == U' ') {
                        // The first Space sets the start and the second the end. A third finds
                        // both set, so it begins a new selection at the cursor and drops the old
                        // end.
                        if (cm.start && !cm.end) {
                            cm.end = cm.cursor;
                        } else {
                            cm.start = cm.cursor;
                            cm.end.reset();
                        }
                    }
                    break;
                default:
                    break;
            }
            if (k.code == KeyCode::Enter ||
                (k.code == KeyCode::Char && (k.ch == U'y' || k.ch == U'Y'))) {
                // The end is limited again because a mark can lie past the last line by now. Line
                // breaks go between lines only, so three lines are copied with two breaks and none
                // at the end.
                auto [lo, hi] = cm.range();
                hi = std::min(hi, last);
                std::string text;
                for (std::size_t i = lo; i <= hi; ++i) {
                    if (i > lo)
                        text += '\n';
                    text += line_plain(buffers[current].lines[i]);
                }
                copy_text(text);
                return;
            }
            // Moves, marks and keys without a meaning here all come to this point and keep the
            // mode on.
            copy_mode = cm;
            return;
        }
        // Copy mode has nothing to work on any more; the key goes on.
    }

    // 8. The find bar.
    if (find) {
        // A key the bar passes on continues below, in some cases with the bar already closed by
        // find_key.
        if (find_key(*this, k) == FindResult::Taken)
            return;
    }

    // 9. A focused panel is asked first.
    if (panel_has_focus() && panel_key(k))
        return;

    // 10. The input line and window keys.
    const bool alt = has(k, pt_tui::kAlt);
    switch (k.code) {
        case KeyCode::Backspace:
            if (has(k, pt_tui::kCtrl) || alt)
                input.kill_word_back();
            else
                input.backspace();
            return;
        case KeyCode::Enter:
            submit(input.submit());
            return;
        case KeyCode::Left:
            // Alt is tested before Ctrl, so with both held the arrow switches windows rather than
            // moving by a word.
            if (alt)
                next_buffer(-1);
            else if (ctrl_alone(k))
                input.word_left();
            else
                input.left();
            return;
        case KeyCode::Right:
            if (alt)
                next_buffer(1);
            else if (ctrl_alone(k))
                input.word_right();
            else
                input.right();
            return;
        case KeyCode::Up:
            input.history_prev();
            return;
        case KeyCode::Down:
            input.history_next();
            return;
        case KeyCode::Home:
            input.home();
            return;
        case KeyCode::End:
            if (ctrl_alone(k)) {
                // Offset 0 shows the newest lines, so the count of lines missed while scrolled is
                // cleared along with it.
                buffers[current].scroll = 0;
                buffers[current].new_while_scrolled = 0;
            } else {
                input.end();
            }
            return;
        case KeyCode::PageUp:
            // The transfers window scrolls its own list only while the queue is empty; otherwise
            // the page keys go through the general scroll. A step is two rows less than the
            // height, at least 1: 20 rows give 18, and 3 or fewer give 1.
            if (in_transfers_buffer() && panels->queue.empty()) {
                const std::size_t step = std::max<std::size_t>(chat_height, 3) - 2;
                transfers_scroll = transfers_scroll > step ? transfers_scroll - step : 0;
            } else {
                scroll(ScrollDir::Up);
            }
            return;
        case KeyCode::PageDown:
            if (has(k, pt_tui::kShift)) {
                buffers[current].scroll = 0;
                buffers[current].new_while_scrolled = 0;
            } else if (in_transfers_buffer() && panels->queue.empty()) {
                const std::size_t step = std::max<std::size_t>(chat_height, 3) - 2;
                // The last transfer is the furthest the offset may go, and an empty list gives 0
                // instead of wrapping. The next drawn frame can lower it further through
                // after_frame.
                const std::size_t last = transfers.empty() ? 0 : transfers.size() - 1;
                transfers_scroll = std::min(transfers_scroll + step, last);
            } else {
                scroll(ScrollDir::Down);
            }
            return;
        case KeyCode::Tab:
            // Tab moves to the panel only when nothing is typed; with text in the line it
            // completes instead.
            if (has_panel() && input.text().empty()) {
                panels->focus = true;
                return;
            }
            complete(false);
            return;
        case KeyCode::BackTab:
            complete(true);
            return;
        case KeyCode::Delete:
            if (ctrl_alone(k))
                input.kill_word_forward();
            else
                input.del();
            return;
        case KeyCode::Esc:
            // Without a panel, Esc starts the prefix that step 4 reads on the next key. With one,
            // it only moves the focus there.
            if (has_panel())
                panels->focus = true;
            else
                esc_ticks = 4;
            return;
        case KeyCode::Insert:
        case KeyCode::F:
            return;
        // Only character keys leave the switch this way, so the code below can use the character
        // without testing the key code.
        case KeyCode::Char:
            break;
    }

    // Characters: typed when neither or both of Ctrl and Alt are held.
    if (no_ctrl_alt(k) || ctrl_alt(k)) {
        // Some terminals report AltGr as Ctrl and Alt together, so that pair has to type the
        // character instead of acting as a shortcut.
        input.insert_char(k.ch);
        return;
    }
    if (alt_alone(k)) {
        if (is_digit(k)) {
            digit_to_buffer(k.ch);
            return;
        }
        switch (bound(k)) {
            case U'a':
                jump_activity();
                break;
            case U'b':
                input.word_left();
                break;
            case U'd':
                input.kill_word_forward();
                break;
            case U'f':
                input.word_right();
                break;
            default:
                break;
        }
        return;
    }
    // Ctrl alone.
    switch (bound(k)) {
        case U'a':
            input.home();
            break;
        case U'e':
            input.end();
            break;
        case U'f':
            cmd_files();
            break;
        case U'k':
            input.kill_to_end();
            break;
        // The find bar passes Ctrl-L on to this case; a dialog queues the same action itself,
        // since its keys never get this far.
        case U'l':
            queue_action(TermAction::Clear{});
            break;
        // Ctrl-N and Ctrl-P switch windows only while the find bar is closed; when it is open they
        // step through its matches.
        case U'n':
            next_buffer(1);
            break;
        case U'p':
            next_buffer(-1);
            break;
        case U's':
            open_search(std::nullopt);
            break;
        case U'u':
            input.kill_to_start();
            break;
        case U'w':
            input.kill_word_back();
            break;
        // A Ctrl letter without a binding is dropped and not typed into the line.
        default:
            break;
    }
}

}  // namespace plumtrove::app
