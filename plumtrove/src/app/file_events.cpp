// Node events about shares, file lists, download plans and limits, and the
// dispatcher of every panel event (shares, plans, the queue, search results,
// the transfer history and log facts).

#include <algorithm>
#include <optional>
#include <system_error>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include "app/app.hpp"
#include "app/cart.hpp"
#include "app/dialog.hpp"
#include "app/offline_shares.hpp"
#include "app/panels.hpp"
#include "text/fmt.hpp"
#include "text/safe.hpp"
#include "text/str_cat.hpp"

namespace plumtrove::app {

namespace {

using panels::Overlay;

// Caps of the peer texts kept for display.
constexpr std::size_t kRefusal = 300;

// The scan answers the pending preview: the same components, as given or
// made absolute (a path that cannot be made absolute is compared as is).
bool same_preview_path(const std::filesystem::path& answer, const std::filesystem::path& pending) {
    // The direct comparison comes first, so a pending path that could not be made absolute still
    // matches an answer that repeats it unchanged.
    if (answer == pending)
        return true;
    // An empty answer could match only an empty pending path, which the test above has already
    // accepted.
    if (answer.empty())
        return false;
    // Only the answer is made absolute, never the pending path. With the current directory
    // /home/a, the answer "pics" matches the pending "/home/a/pics". The error_code form reports
    // failure as no match instead of throwing.
    std::error_code ec;
    const std::filesystem::path abs = std::filesystem::absolute(answer, ec);
    return !ec && abs == pending;
}

// Returns a pointer into the cart's own list, or null when the share has no part there. It must
// not be kept across a change to that list, such as cart::drop_share.
const cart::CartShare* cart_part(const panels::Panels& pn, const api::ShareId& id) {
    for (const cart::CartShare& part : pn.cart.shares)
        if (part.share == id)
            return &part;
    return nullptr;
}

}  // namespace

// The visitor is instantiated for each event type, and the if constexpr chain picks the branch at
// compile time. It takes the event by value, so branches can move strings and lists out of it. A
// return inside the visitor ends only the handling of this event.
void App::handle_extra_event(api::Event ev) {
    panels::Panels& pn = *panels;
    std::visit(
        [&](auto&& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, api::Event::SharePreview>) {
                // The preview of the share being offered.
                if (!pn.previews.awaited())
                    return;
                // The answer must fit the path awaited now. A late answer for another path is
                // dropped, so it cannot open a dialog about the wrong folder.
                const auto& [room, pending] = *pn.previews.awaited();
                if (!same_preview_path(e.path, pending))
                    return;
                const auto r = rooms.find(room);
                // A room that is no longer known gives an empty name; the dialog still opens.
                const std::string name = r == rooms.end() ? std::string() : r->second.name;
                open_overlay(
                    Overlay{dialog::build_share_dialog(name, room, pending, e.files, e.total_bytes,
                                                       {.hidden = e.hidden_skipped,
                                                        .links = e.links_skipped,
                                                        .unreadable = e.unreadable,
                                                        .bad_names = e.bad_names},
                                                       e.warnings)});
                // The dialog replaces whatever short message was being shown, so its text and its
                // timer are cleared together.
                flash.reset();
                flash_ticks = 0;
            } else if constexpr (std::is_same_v<E, api::Event::ShareProgress>) {
                // Hashing progress of a new share.
                if (e.done < e.total)
                    pn.share_progress = std::pair{e.done, e.total};
                else
                    pn.share_progress.reset();
            } else if constexpr (std::is_same_v<E, api::Event::Share>) {
                share_event(std::move(e.info));
            } else if constexpr (std::is_same_v<E, api::Event::ShareGone>) {
                share_gone(e.share);
            } else if constexpr (std::is_same_v<E, api::Event::Limits>) {
                // The bandwidth limits.
                pn.up_bps = e.up_bps;
                pn.down_bps = e.down_bps;
            } else if constexpr (std::is_same_v<E, api::Event::ManifestRows>) {
                // A share's file list.
                panels::Manifest m;
                // Rows are moved in and their path parts cleaned before the list is stored, so
                // everything that reads the catalogue gets the cleaned text. by_index maps a
                // file's own index to its position in rows: if row 0 has index 7, then by_index[7]
                // is 0. Should an index occur twice, the later row wins.
                m.rows = std::move(e.rows);
                m.by_index.reserve(m.rows.size());
                for (std::size_t i = 0; i < m.rows.size(); ++i) {
                    for (std::string& c : m.rows[i].path)
                        c = safe::safe(c, api::kRowNameClusters);
                    m.by_index.insert_or_assign(m.rows[i].index, i);
                }
                // The list has to be stored before open_tree is called for the same share below.
                pn.catalogue.set_manifest(e.share, std::move(m));
                if (pn.catalogue.awaited_list() == e.share) {
                    // Waiting ends before the tree opens, so a second list for this share updates
                    // the catalogue without opening the view again. The value handed back is
                    // passed on to open_tree.
                    std::optional<ShareBack> back = pn.catalogue.stop_awaiting();
                    open_tree(e.share, std::move(back));
                }
            } else if constexpr (std::is_same_v<E, api::Event::DownloadPlan>) {
                // A confirmed plan that had changed: nothing was queued.
                if (e.again) {
                    // This comes before the pending plan is touched, so a changed plan is never
                    // counted as an answer to it.
                    plan_changed(std::move(e));
                    return;
                }
                // One share's answer to the pending download plan.
                if (!pn.plan ||
                    !pn.plan->answer(panels::PlanInfo{e.share, std::move(e.destination),
                                                      e.free_space, std::move(e.notes), e.files,
                                                      e.total_bytes, e.skipped, e.fits, e.plan}))
                    return;
                if (pn.plan->complete()) {
                    // The plan is moved out and the member reset before finish_plan runs, so that
                    // call owns the state and finds no plan pending. share_gone and
                    // forget_room_shares follow the same order.
                    panels::PlanState plan = std::move(*pn.plan);
                    pn.plan.reset();
                    finish_plan(std::move(plan));
                }
            } else if constexpr (std::is_same_v<E, api::Event::Queue>) {
                queue_snapshot(std::move(e.entries));
            } else if constexpr (std::is_same_v<E, api::Event::QueueItem>) {
                queue_item(std::move(e.entry));
            } else if constexpr (std::is_same_v<E, api::Event::SearchResults>) {
                search_results(std::move(e));
            } else if constexpr (std::is_same_v<E, api::Event::TransferLog>) {
                // A page of the transfer history.
                auto* h = pn.overlay ? pn.overlay->as<Overlay::History>() : nullptr;
                if (h && h->view)
                    h->view->set_entries(std::move(e.rows), e.total);
            } else if constexpr (std::is_same_v<E, api::Event::LogInfo>) {
                // Log facts for the log viewer.
                e.level = safe::safe(e.level, 12);
                pn.log_info = std::move(e);
            }
            // Any other event is not a panel event and is dropped.
        },
        std::move(ev.value));
}

// Brings a new, changed or refused share into the catalogue and tells the user what is new about
// it. The peer's texts are cleaned and shortened first, so the catalogue, the notices and the
// dialog all use the same cleaned strings.
void App::share_event(api::ShareInfo info) {
    panels::Panels& pn = *panels;
    info.name = safe::safe(info.name, safe::kShareNameClusters);
    info.from_nick = safe::safe(info.from_nick, safe::kNickClusters);
    info.unreadable = safe::safe(info.unreadable, kRefusal);
    // Everything needed for the notices is copied out now, because info is moved into the
    // catalogue below and must not be read afterwards.
    const api::ShareId id = info.id;
    const std::size_t w = room_target(info.room);
    const bool mine = info.mine;
    const std::string nick = info.from_nick, name = info.name;
    const std::string files = offline_shares::files_word(info.count);
    const std::uint64_t size = info.total_size;
    const api::RoomId room = info.room;
    const bool refused = !info.unreadable.empty();
    // is_new tells a first listing from an update, and was_gone tells a return from a first sight.
    // An update to a share already listed gives no notice.
    const auto [is_new, was_gone] = pn.catalogue.list(std::move(info));
    // The list awaited was refused: the node's notice says why.
    if (refused && pn.catalogue.awaited_list() == id) {
        // With the list refused there is nothing left to wait for; ending the wait also clears the
        // short message on screen.
        pn.catalogue.stop_awaiting();
        flash.reset();
        flash_ticks = 0;
    }

    if (is_new && !was_gone) {
        notice(w, mine ? NoticeLevel::Ok : NoticeLevel::Accent,
               str::cat(mine ? std::string("You") : nick, " shared \"", name, "\" (", files, ", ",
                        fmt::human_size(size), ") ", ascii ? "-" : "—", " /files"));
    } else if (is_new) {
        // Reached when the share is new in the list but was remembered as gone, that is, when its
        // owner has come back.
        event_notice(
            w, NoticeLevel::Accent,
            str::cat(nick, " is back online and shares \"", name, "\" again (", files, "). /files"),
            Activity::High);
        // The cart may have kept files of this share while it was away, as share_gone leaves them
        // there for a room-mate's share.
        if (const cart::CartShare* part = cart_part(pn, id); part && !part->files.empty())
            say_here(NoticeLevel::Ok, str::cat(offline_shares::files_word(part->files.size()),
                                               " in your cart can be downloaded again."));
        // The offer was left by share_gone when it closed this share's list. While another overlay
        // is open the offer stays in place; otherwise it is used up here, whichever way it is
        // shown.
        if (pn.reopen_offer == id && !pn.overlay) {
            pn.reopen_offer.reset();
            // The dialog opens only if the user is in that room with nothing typed, so it cannot
            // take keys meant for a message. Otherwise a short message points to /files.
            if (input.text().empty() && current == room_target(room)) {
                Overlay::Dialog d;
                d.title = "Back online";
                d.lines.emplace_back(0,
                                     str::cat(nick, " is back online. Open \"", name, "\" again?"));
                d.buttons = {"Open it", "Not now"};
                d.action = panels::DialogAction{panels::DialogAction::Reopen{id}};
                open_overlay(Overlay{std::move(d)});
            } else {
                set_flash(str::cat(nick, " is back online (", name, ") - /files to reopen"));
            }
        }
    }
    // Once the user's own share is listed, its hashing progress has no more to show.
    if (mine)
        pn.share_progress.reset();
}

// Takes a share out of the catalogue and then out of each place that may still refer to it: the
// awaited list, the open tree and the pending plan. These steps also run when the share was not
// listed, since a wait or a plan can still name it.
void App::share_gone(const api::ShareId& id) {
    panels::Panels& pn = *panels;
    const std::optional<api::ShareInfo> removed = pn.catalogue.unlist(id);
    // Read before the cart is changed further down, because both the notice and the choice to keep
    // the file list depend on it.
    const bool in_cart = cart_part(pn, id) != nullptr;
    const bool mine = removed && removed->mine;

    if (removed) {
        const std::size_t w = room_target(removed->room);
        if (mine) {
            event_notice(w, NoticeLevel::Info,
                         str::cat("You stopped sharing \"", removed->name, "\"."), Activity::Low);
        } else {
            // This record is what lets a later share_event see the share as one that has returned;
            // the user's own shares are not remembered.
            pn.catalogue.remember_gone(id, panels::GoneShare{removed->from_nick, removed->room});
            event_notice(
                w, NoticeLevel::Info,
                str::cat(removed->from_nick, " went offline, so \"", removed->name,
                         "\" is closed. Shares are only available while their owner is online.",
                         in_cart ? " Files you ticked stay in your cart and wait for them." : ""),
                Activity::Low);
        }
    }
    // A room-mate's file list stays while the cart holds files of it, so
    // that the cart can be downloaded when the owner returns.
    if (!in_cart || mine)
        pn.catalogue.drop_manifest(id);
    // Only the user's own share leaves the cart. Files ticked in a room-mate's share stay and wait
    // for the owner.
    if (mine)
        cart::drop_share(pn.cart, id);
    if (pn.catalogue.awaited_list() == id)
        pn.catalogue.stop_awaiting();

    if (pn.overlay) {
        const auto* t = pn.overlay->as<Overlay::Tree>();
        // Only a tree opened to browse this very share is closed. A tree used to choose files for
        // sharing has another purpose, gives null here and stays open.
        const auto* browse = t && t->view
                                 ? std::get_if<tree::TreePurpose::Browse>(&t->view->purpose.value)
                                 : nullptr;
        if (browse && browse->share == id) {
            pn.overlay.reset();
            forget_list_hits();
            pn.focus = false;
            // The nickname is known only if the share was still listed; without it the text falls
            // back to "The sender".
            const std::string who = removed && !mine ? removed->from_nick : "The sender";
            const std::string text = str::cat(who, " went offline; this list is closed.");
            say_here(NoticeLevel::Warn, text);
            set_flash(text);
            // Remembers which list was closed, so that share_event can offer to open it again.
            pn.reopen_offer = id;
        }
    }

    if (pn.plan) {
        // Dropping the share may remove the last answer the plan was waiting for. Of shares A and
        // B, if A has answered and B goes offline, the plan is complete and is finished now with A
        // alone.
        if (pn.plan->drop_share(id) && pn.plan->complete()) {
            panels::PlanState plan = std::move(*pn.plan);
            pn.plan.reset();
            finish_plan(std::move(plan));
        }
    }
}

// Tells whether the open overlay concerns the given room. Some overlays store the room themselves;
// others only name shares, whose room is looked up in the catalogue. That lookup has to happen
// while the catalogue still knows the shares, so ask before forget_room_shares removes them.
bool App::overlay_in_room(const RoomId& room) const {
    const panels::Panels& pn = *panels;
    if (!pn.overlay)
        return false;
    auto of_room = [&](const api::ShareId& id) { return pn.catalogue.room_of(id) == room; };
    const Overlay& ov = *pn.overlay;
    if (const auto* s = ov.as<Overlay::Shares>())
        return s->room == room;
    if (const auto* s = ov.as<Overlay::Search>())
        return s->view && s->view->room == room;
    if (const auto* t = ov.as<Overlay::Tree>()) {
        if (!t->view)
            return false;
        // Browse names a share and Share names a room directly. std::get throws if the purpose is
        // neither, so a new kind of purpose needs its own case here.
        if (const auto* b = std::get_if<tree::TreePurpose::Browse>(&t->view->purpose.value))
            return of_room(b->share);
        return std::get<tree::TreePurpose::Share>(t->view->purpose.value).room == room;
    }
    if (const auto* d = ov.as<Overlay::Dialog>()) {
        using panels::DialogAction;
        return std::visit(
            [&](const auto& a) {
                using A = std::decay_t<decltype(a)>;
                // A download or a cart removal can span several rooms; one share from this room is
                // enough. An action that is not listed here counts as belonging to no room.
                if constexpr (std::is_same_v<A, DialogAction::Download>)
                    return std::any_of(a.selection.begin(), a.selection.end(),
                                       [&](const auto& s) { return of_room(s.first); });
                else if constexpr (std::is_same_v<A, DialogAction::DropFromCart>)
                    return std::any_of(a.shares.begin(), a.shares.end(), of_room);
                else if constexpr (std::is_same_v<A, DialogAction::Share>)
                    return a.room == room;
                else if constexpr (std::is_same_v<A, DialogAction::Unshare> ||
                                   std::is_same_v<A, DialogAction::Reopen>)
                    return of_room(a.share);
                else if constexpr (std::is_same_v<A, DialogAction::NextPreview>)
                    return pn.previews.awaited() && pn.previews.awaited()->first == room;
                else
                    return false;
            },
            d->action.value);
    }
    return false;
}

// Clears what the panels hold about a room's shares. The catalogue goes first because it supplies
// the ids by which the cart, the reopen offer and the plan are then cleaned.
void App::forget_room_shares(const RoomId& room) {
    panels::Panels& pn = *panels;
    // The room's shares: listed ones, and kept file lists of gone ones.
    const std::vector<api::ShareId> ids = pn.catalogue.forget_room(room);
    // The same ids as a set, for the quick lookups in the reopen check and in the plan.
    const std::unordered_set<api::ShareId, panels::ShareIdHash> gone(ids.begin(), ids.end());
    for (const api::ShareId& id : ids)
        cart::drop_share(pn.cart, id);
    if (pn.reopen_offer && gone.contains(*pn.reopen_offer))
        pn.reopen_offer.reset();
    bool plan_complete = false;
    if (pn.plan) {
        panels::PlanState& plan = *pn.plan;
        // Noted before the drop, so that the plan is finished only if losing these shares is what
        // completed it.
        const bool awaited_before = !plan.complete();
        plan.drop_shares(gone);
        // With no share left there is nothing to download, so the plan is discarded without being
        // shown. If other shares remain, it is finished at the end, after the previews and hit
        // labels have been cleaned up.
        if (plan.selection().empty())
            pn.plan.reset();
        else
            plan_complete = awaited_before && plan.complete();
    }
    // A share preview series for the room ends.
    pn.previews.forget_room(room);
    // Cart hit labels of rows that are gone.
    cart::prune_hit_labels(pn);
    // A plan whose other shares have all answered is shown now rather than
    // left to time out.
    if (plan_complete) {
        panels::PlanState plan = std::move(*pn.plan);
        pn.plan.reset();
        finish_plan(std::move(plan));
    }
}

}  // namespace plumtrove::app
