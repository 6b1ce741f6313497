// The download queue table's keys, opening the table and copying a row.

#include <algorithm>

#include "app/app.hpp"
#include "app/offline_shares.hpp"
#include "app/panel_keys.hpp"
#include "app/panels.hpp"
#include "app/queue.hpp"
#include "text/fmt.hpp"
#include "text/safe.hpp"
#include "text/str_cat.hpp"

namespace plumtrove::app {

using api::QueueEntry;
using api::QueueState;
using queue::Row;

// Separators go by index here, so an empty first part still gets its slash: {"", "b"} gives "/b".
std::string joined_path(const QueueEntry& e) {
    std::string out;
    for (std::size_t i = 0; i < e.path.size(); ++i) {
        if (i > 0)
            out += '/';
        out += e.path[i];
    }
    return out;
}

}  // namespace plumtrove::app

namespace plumtrove::keys {

namespace api = pt_node::api;
using api::QueueEntry;
using api::QueueState;
using queue::Row;

// Returns true when the key is used up and false when the caller may pass it on. Cursor, folding
// and focus change here at once; pausing, cancelling, retrying and moving only send commands, and
// the entries held in the queue are not edited. Most commands work on the ids in q.selection(),
// filtered by state through the entries lambda.
bool queue_key(app::App& app, const pt_tui::Key& k) {
    using pt_tui::KeyCode;
    const bool ctrl = (k.mods & pt_tui::kCtrl) != 0, alt = (k.mods & pt_tui::kAlt) != 0;
    // Some keyboards and terminals report AltGr as Ctrl+Alt, so a character with both modifiers is
    // treated as typed text and not as a shortcut.
    const bool altgr = ctrl && alt && k.code == KeyCode::Char;
    if ((ctrl || alt) && !altgr)
        return false;
    if (!app.in_transfers_buffer())
        return true;
    // Focus is given up and the key is still reported as unused, so the slash itself can be
    // handled elsewhere.
    if (k.code == KeyCode::Char && k.ch == U'/') {
        app.panels->focus = false;
        return false;
    }
    panels::Panels& pn = *app.panels;
    queue::Queue& q = pn.queue;
    // Must come before the rows, the cursor or the group pointer are read, since changes to the
    // queue only mark the rows dirty.
    q.ensure_rows();
    const std::size_t n = q.rows().size();
    // Guards the unsigned subtraction: an empty table gives 0, not a huge index.
    const std::size_t last = n == 0 ? 0 : n - 1;
    // One row less than a screenful, so a row stays in view as an anchor: 20 visible rows move the
    // cursor by 19. The floor of 3 makes the smallest step 2.
    const std::size_t page = std::max<std::size_t>(pn.page_rows, 3) - 1;
    // Null on an empty table or a file row. It points into the rows, so it must not be used after
    // something rebuilds them.
    const Row::Group* group =
        n > 0 ? std::get_if<Row::Group>(&q.rows()[q.cursor()].value) : nullptr;
    // Collects matching ids in selection order into a vector of its own, so the callers loop over
    // a fixed list while they send. Ids that the queue no longer holds are skipped.
    auto entries = [&](auto pred) {
        std::vector<std::uint64_t> out;
        for (std::uint64_t id : q.selection()) {
            const QueueEntry* e = q.find(id);
            if (e && pred(*e))
                out.push_back(id);
        }
        return out;
    };
    auto unfinished = [](const QueueEntry& e) { return !queue::finished(e); };
    // Cancels the entries; says so only when there were any.
    auto cancel = [&](const std::vector<std::uint64_t>& ids) {
        for (std::uint64_t id : ids)
            app.send(api::Command::QueueCancel{id});
        if (!ids.empty())
            app.set_flash(str::cat("Cancelled ", offline_shares::files_word(ids.size()), "."));
    };

    switch (k.code) {
        case KeyCode::Up:
            // The cursor is unsigned, so the zero case is tested before subtracting.
            q.set_cursor(q.cursor() > 0 ? q.cursor() - 1 : 0);
            return true;
        case KeyCode::Down:
            q.set_cursor(std::min(q.cursor() + 1, last));
            return true;
        case KeyCode::Home:
            q.set_cursor(0);
            return true;
        case KeyCode::End:
            q.set_cursor(last);
            return true;
        case KeyCode::PageUp:
            q.set_cursor(q.cursor() > page ? q.cursor() - page : 0);
            return true;
        case KeyCode::PageDown:
            q.set_cursor(std::min(q.cursor() + page, last));
            return true;
        case KeyCode::Enter:
            // On a file row Enter does nothing but is still used up.
            if (group)
                q.set_expanded(group->share, !group->expanded);
            return true;
        case KeyCode::Left:
        case KeyCode::Right:
            // Sets the fold state outright instead of toggling it, so repeating the same arrow
            // changes nothing.
            if (group)
                q.set_expanded(group->share, k.code == KeyCode::Right);
            return true;
        case KeyCode::Tab:
            pn.focus = false;
            return true;
        case KeyCode::Esc:
            pn.focus = false;
            app.esc_ticks = 4;
            return true;
        case KeyCode::Delete: {
            const auto ids = entries(unfinished);
            cancel(ids);
            return true;
        }
        case KeyCode::Char:
            // Characters are handled by the second switch; other keys not named here are swallowed
            // by the default.
            break;
        default:
            return true;
    }

    switch (k.ch) {
        case U' ': {
            // Pausing takes precedence in a mixed selection. With one active and two paused
            // entries, the first Space pauses the active one; once the queue shows it as paused,
            // the next Space resumes all three.
            const auto running = entries([](const QueueEntry& e) {
                return e.state.is<QueueState::Waiting>() || e.state.is<QueueState::Active>() ||
                       e.state.is<QueueState::WaitingPeer>();
            });
            if (!running.empty()) {
                for (std::uint64_t id : running)
                    app.send(api::Command::QueuePause{id});
                app.set_flash("Paused. Press Space again to resume.");
                return true;
            }
            // Reached only when nothing selected is running. Failed entries are not resumed by
            // Space, so the hint about R is given only if there was nothing paused either.
            const auto paused =
                entries([](const QueueEntry& e) { return e.state.is<QueueState::Paused>(); });
            for (std::uint64_t id : paused)
                app.send(api::Command::QueueResume{id});
            if (!paused.empty())
                app.set_flash("Resuming.");
            else if (!entries([](const QueueEntry& e) {
                          return e.state.is<QueueState::Failed>();
                      }).empty())
                app.set_flash("Press R to retry failed downloads.");
            else
                app.set_flash("Nothing to pause or resume here.");
            return true;
        }
        case U'p':
            // No id means the command is not limited to the selection, unlike Space, which sends
            // one command per entry.
            app.send(api::Command::QueuePause{std::nullopt});
            app.set_flash("Everything paused. Press r to resume.");
            return true;
        case U'r':
            app.send(api::Command::QueueResume{std::nullopt});
            app.set_flash("Resuming everything.");
            return true;
        case U'd': {
            const auto ids = entries(unfinished);
            cancel(ids);
            return true;
        }
        case U'R': {
            // Limited to the selection, where A below goes through the whole queue.
            const auto failed =
                entries([](const QueueEntry& e) { return e.state.is<QueueState::Failed>(); });
            for (std::uint64_t id : failed)
                app.send(api::Command::QueueRetry{id});
            if (failed.empty())
                app.set_flash("Nothing failed here.");
            else
                app.set_flash(
                    str::cat("Trying ", offline_shares::files_word(failed.size()), " again."));
            return true;
        }
        case U'A': {
            std::size_t count = 0;
            // Walks every entry, including those inside folded groups and away from the cursor.
            for (const auto& [id, e] : q.entries())
                if (e.state.is<QueueState::Failed>()) {
                    app.send(api::Command::QueueRetry{id});
                    ++count;
                }
            if (count == 1)
                app.set_flash("Retrying 1 failed download.");
            else if (count > 0)
                app.set_flash(str::cat("Retrying all ", count, " failed downloads."));
            else
                app.set_flash("No failed downloads to retry.");
            return true;
        }
        case U'K': {
            auto ids = entries(unfinished);
            // Last to first, each to the front: they end up at the head in
            // their display order.
            std::reverse(ids.begin(), ids.end());
            for (std::uint64_t id : ids)
                app.send(api::Command::QueueMove{id, true});
            return true;
        }
        case U'J':
            // Sent in display order, without the reversal that K needs: each entry goes behind the
            // one moved before it, so 4, 7, 9 keep that order at the end.
            for (std::uint64_t id : entries(unfinished))
                app.send(api::Command::QueueMove{id, false});
            return true;
        case U'c':
            app.send(api::Command::QueueClearFinished{});
            app.set_flash("Cleared finished items.");
            return true;
        case U'o':
            app.open_download_dir();
            return true;
        case U'y':
            app.copy_queue_row(false);
            return true;
        case U'Y':
            app.copy_queue_row(true);
            return true;
        default:
            return true;
    }
}

}  // namespace plumtrove::keys

namespace plumtrove::app {

// The overlay goes first so that it does not cover the table. queue_open is set only for an empty
// queue, to keep the table open with no rows; queue_snapshot and queue_item clear it when they
// bring news of the queue.
void App::open_queue() {
    drop_overlay();
    switch_to(transfers_index());
    panels->queue_open = panels->queue.empty();
    panels->focus = true;
}

// Copies the row under the cursor. A group gives its share name, or with detailed also its done
// count, file count and sender; a file gives its last path part and sender, or the full path,
// state and size.
void App::copy_queue_row(bool detailed) {
    queue::Queue& q = panels->queue;
    q.ensure_rows();
    // An empty table has no row at cursor 0, so this check must precede the indexing.
    if (q.rows().empty() || q.cursor() >= q.rows().size())
        return;
    const Row& r = q.rows()[q.cursor()];
    if (const auto* g = std::get_if<Row::Group>(&r.value)) {
        copy_text(detailed
                      ? str::cat(g->share_name, " - ", g->stats.done, "/",
                                 offline_shares::files_word(g->stats.files), " from ", g->from_nick)
                      : g->share_name);
        return;
    }
    // Group rows have returned above, so the row must hold a File here; std::get throws on any
    // other alternative. The row carries only an id, and the lookup may find nothing.
    const QueueEntry* found = q.find(std::get<Row::File>(r.value).id);
    if (!found)
        return;
    const QueueEntry& e = *found;
    if (detailed)
        copy_text(str::cat(joined_path(e), " - ", queue::state_text(e), " - ",
                           fmt::human_size(e.size), " - from ", e.from_nick));
    else
        copy_text(
            str::cat(e.path.empty() ? std::string() : e.path.back(), " (from ", e.from_nick, ")"));
}

}  // namespace plumtrove::app
