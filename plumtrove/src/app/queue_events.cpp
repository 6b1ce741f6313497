// Node events about the download queue and search results: the application's copy of the queue and
// what the user is told.

#include <algorithm>
#include <utility>

#include "app/app.hpp"
#include "app/offline_shares.hpp"
#include "app/panels.hpp"
#include "app/queue.hpp"
#include "app/search_panel.hpp"
#include "text/safe.hpp"
#include "text/str_cat.hpp"

namespace plumtrove::app {

namespace {

using panels::Overlay;
using QueueState = api::QueueState;

// The separator depends on the text so far, not on the index, so leading empty parts add no slash:
// {"a", "b"} gives "a/b" and {"", "b"} gives "b". An empty path gives an empty string.
std::string joined_path(const std::vector<std::string>& path) {
    std::string out;
    for (const std::string& c : path) {
        if (!out.empty())
            out += '/';
        out += c;
    }
    return out;
}

}  // namespace

// Replaces the whole queue without any notice, unlike queue_item, which compares one entry with
// the copy held. If two entries carry the same id, the later one wins.
void App::queue_snapshot(std::vector<api::QueueEntry> entries) {
    panels->queue_open = false;
    queue::QueueMap q;
    for (api::QueueEntry& e : entries) {
        // Copied first because the order in which function arguments are evaluated is unspecified:
        // e.id beside the move could be read from an entry already moved from.
        const std::uint64_t id = e.id;
        q.insert_or_assign(id, App::clean_entry(std::move(e)));
    }
    panels->queue.replace(std::move(q));
}

void App::queue_item(api::QueueEntry entry) {
    panels::Panels& pn = *panels;
    pn.queue_open = false;
    api::QueueEntry e = App::clean_entry(std::move(entry));

    const api::QueueEntry* old = pn.queue.find(e.id);
    // Kept as a flag because old points into the queue and must not be read once update() has run
    // below.
    const bool existed = old != nullptr;
    // An unknown entry counts as changed, and that short-circuit also keeps the null old from
    // being dereferenced in layout_changed.
    const bool state_changed = !existed || !(old->state == e.state);
    const bool layout_changed = state_changed || old->position != e.position ||
                                old->share != e.share || old->share_name != e.share_name ||
                                old->from_nick != e.from_nick;

    // What the notices need, before the entry moves into the queue.
    const api::ShareId share = e.share;
    const api::PeerKey from = e.from;
    const std::string nick = e.from_nick, share_name = e.share_name;
    const std::string path = joined_path(e.path);
    const QueueState state = e.state;

    // Queue::update keeps the totals and refreshes the share's group row
    // when the rows stay as they are.
    const std::uint64_t id = e.id;
    pn.queue.update(id, std::move(e));
    // These fields decide how rows are grouped, ordered and labelled, so a change in one forces a
    // rebuild.
    if (layout_changed)
        pn.queue.mark_rows_dirty();
    // Updates that leave the state equal end here, which gives one notice per transition instead
    // of one per update.
    if (!state_changed)
        return;

    // Window 0 takes the notice when the catalogue does not know the share.
    std::size_t w = 0;
    if (const api::ShareInfo* s = pn.catalogue.share(share))
        w = room_target(s->room);

    if (state.is<QueueState::Active>()) {
        pn.queue.sender_active(from);
    } else if (state.is<QueueState::WaitingPeer>()) {
        // For an entry not held before, the && stops ahead of the call, so no notice appears.
        if (existed && pn.queue.sender_went_offline(from))
            event_notice(w, NoticeLevel::Warn,
                         str::cat(nick,
                                  " is offline - your downloads from them will continue "
                                  "when they are back."),
                         Activity::Medium);
    } else if (const auto* done = state.as<QueueState::Done>()) {
        copy.last_saved = safe::safe(done->path.string(), 300);
        // The share's running sums say how its items stand without a walk
        // over the queue.
        if (const queue::Totals* t = pn.queue.share_totals(share)) {
            // The sums already include this entry, as update() ran above. With three files, the
            // second to finish gives done 2 against files 3 and stays silent; the third gives 3
            // against 3 and is announced once for the share.
            const queue::Totals& tot = *t;
            if (tot.entries == 1) {
                event_notice(w, NoticeLevel::Ok, str::cat("Downloaded \"", path, "\"."),
                             Activity::Low);
                ring_bell(true);
            } else if (tot.entries >= 2 && tot.done == tot.files) {
                event_notice(w, NoticeLevel::Ok,
                             str::cat("Finished downloading \"", share_name, "\" (",
                                      offline_shares::files_word(tot.done), ")."),
                             Activity::Low);
                ring_bell(true);
            }
        }
    } else if (const auto* failed = state.as<QueueState::Failed>()) {
        event_notice(w, NoticeLevel::Error,
                     str::cat("Could not download \"", path, "\": ", failed->message,
                              ". Press R in the queue to try again."),
                     Activity::Medium);
    }
    if ((state.is<QueueState::Done>() || state.is<QueueState::Failed>()) &&
        current != transfers_index()) {
        Buffer& t = buffers[transfers_index()];
        // The max keeps a higher activity that the window already has.
        t.activity = std::max(t.activity, Activity::Medium);
    }
}

// The id ties an answer to the open view: results for a closed or replaced search overlay are
// dropped. Hits beyond kMaxHits are cut off, while the matched count is passed on as received.
void App::search_results(api::Event::SearchResults e) {
    auto* s = panels->overlay ? panels->overlay->as<Overlay::Search>() : nullptr;
    if (!s || !s->view || s->view->id != e.id)
        return;
    if (e.hits.size() > search_panel::kMaxHits)
        e.hits.resize(search_panel::kMaxHits);
    s->view->replace_results(std::move(e.hits), e.matched, e.coverage.files,
                             e.coverage.searchable_shares, e.coverage.shares,
                             e.coverage.sharers_online, std::move(e.notes));
}

}  // namespace plumtrove::app
