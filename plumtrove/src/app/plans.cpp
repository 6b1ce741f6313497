// Answering dialogs, download plans from the cart, the file tree's
// confirming key and the share preview series.

#include <algorithm>
#include <utility>
#include <variant>

#include "app/app.hpp"
#include "app/cart.hpp"
#include "app/dialog.hpp"
#include "app/offline_shares.hpp"
#include "app/panels.hpp"
#include "app/tree.hpp"
#include "text/safe.hpp"
#include "text/str_cat.hpp"

namespace plumtrove::app {

using panels::DialogAction;
using panels::Overlay;
using panels::OverlayStep;

namespace {

// The name a share is announced by: the path's last component, or the
// whole path when it has none ("/").
std::string last_component(const std::filesystem::path& path) {
    // Walking "/home/me/" gives "/", "home", "me" and an empty part for the trailing slash;
    // skipping the root and the empty part leaves "me".
    std::filesystem::path last;
    for (const auto& part : path)
        if (!part.empty() && part != path.root_directory() && part != path.root_name())
            last = part;
    return last.empty() ? path.string() : last.string();
}

}  // namespace

// Runs the action of the dialog's chosen button and says whether the overlay closes or stays.
// Confirming takes the first of at least two buttons, so a dialog with a single button never
// counts as confirmed.
OverlayStep App::dialog_activate(Overlay::Dialog& d) {
    const bool confirmed = d.selected == 0 && d.buttons.size() >= 2;
    return std::visit(
        [&](auto& a) -> OverlayStep {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, DialogAction::Download>) {
                if (!confirmed) {
                    set_flash("Nothing was downloaded. Your cart is kept: /download to try again.");
                    return OverlayStep::close();
                }
                std::uint64_t total = 0;
                std::vector<api::ShareId> gone;
                for (auto& [share, entries] : a.selection) {
                    // Checked again here because a share can vanish while the dialog is open. A
                    // share that did is skipped before drop_share, which is why its files are
                    // still in the cart.
                    if (!panels->catalogue.listed(share)) {
                        gone.push_back(share);
                        continue;
                    }
                    total += entries.size();
                    // The mark stays 0 when the dialog holds no plan for this share.
                    std::uint64_t mark = 0;
                    for (const auto& [s, m] : a.plans)
                        if (s == share)
                            mark = m;
                    send(api::Command::ConfirmDownload{share, entries, mark});
                    // Kept until the node answers, in case the plan changed.
                    for (const cart::CartShare& part : panels->cart.shares)
                        if (part.share == share)
                            panels->confirmed.insert_or_assign(share, part);
                    // Must follow the copy into confirmed: plan_changed restores the cart from
                    // that copy, and after this call the cart no longer has the part to copy.
                    cart::drop_share(panels->cart, share);
                }
                if (!gone.empty())
                    say_here(NoticeLevel::Warn,
                             str::cat(offline_nicks(gone),
                                      " went offline just now, so their files were not added. "
                                      "They stay in your cart."));
                // If every chosen share went offline, total is still 0, and only the warning above
                // is shown.
                if (total > 0) {
                    cart::prune_hit_labels(*panels);
                    notice(0, NoticeLevel::Ok,
                           str::cat("Added ", offline_shares::files_word(total),
                                    " to your download queue."));
                    open_queue();
                }
                return OverlayStep::close();
            } else if constexpr (std::is_same_v<A, DialogAction::DropFromCart>) {
                for (const api::ShareId& share : a.shares)
                    cart::drop_share(panels->cart, share);
                cart::prune_hit_labels(*panels);
                return OverlayStep::close();
            } else if constexpr (std::is_same_v<A, DialogAction::Share>) {
                if (confirmed) {
                    send(api::Command::CreateShare{a.room, a.path, false});
                    // The notice goes to the room's window, or to the current one when the room
                    // has no window.
                    const std::size_t w = room_window(a.room).value_or(current);
                    notice(w, NoticeLevel::Info,
                           str::cat("Sharing \"",
                                    safe::safe(last_component(a.path), safe::kShareNameClusters),
                                    "\"... reading every file first, big folders take a while."));
                } else {
                    set_flash("Not shared.");
                }
                // Runs for a refusal as well, so saying no to one path goes on to the next one
                // instead of ending the series. The current preview is marked answered before the
                // next is requested.
                panels->previews.answered();
                next_share_preview();
                return OverlayStep::close();
            } else if constexpr (std::is_same_v<A, DialogAction::Unshare>) {
                if (confirmed) {
                    send(api::Command::Unshare{a.share});
                    notice(current, NoticeLevel::Ok, str::cat("Stopped sharing \"", a.name, "\"."));
                } else {
                    set_flash("Kept sharing.");
                }
                return OverlayStep::close();
            } else if constexpr (std::is_same_v<A, DialogAction::ClearHistory>) {
                if (!confirmed) {
                    set_flash("History kept.");
                    return OverlayStep::close();
                }
                send(api::Command::ClearTransferLog{});
                set_flash("Transfer history cleared.");
                open_history();
                return OverlayStep::keep();
            } else if constexpr (std::is_same_v<A, DialogAction::Reopen>) {
                // The share may have left the catalogue since the dialog opened; then the dialog
                // just closes.
                if (confirmed && panels->catalogue.listed(a.share))
                    browse_share(a.share, std::nullopt);
                return OverlayStep::close();
            } else {
                // An action type added later without its own branch stops the build here instead
                // of being treated as a preview to skip.
                static_assert(std::is_same_v<A, DialogAction::NextPreview>);
                panels->previews.answered();
                next_share_preview();
                return OverlayStep::close();
            }
        },
        d.action.value);
}

// Splits the cart into shares listed now and shares that are not, then asks the node for a plan of
// each listed one. The answers are gathered in pn.plan, and finish_plan turns them into the
// dialog. Nothing is queued until that dialog is confirmed.
void App::start_plan() {
    panels::Panels& pn = *panels;
    if (pn.cart.shares.empty()) {
        set_flash("Your cart is empty. Browse with /files and tick files with Space.");
        return;
    }
    dialog::Selection online;
    std::vector<api::ShareId> offline;
    std::size_t offline_files = 0;
    for (auto& req : cart::requests(pn.cart)) {
        if (pn.catalogue.listed(req.first)) {
            online.push_back(std::move(req));
        } else {
            offline.push_back(req.first);
            offline_files += req.second.size();
        }
    }
    if (!offline.empty()) {
        const std::string names = offline_nicks(offline);
        const std::string files = offline_shares::files_word(offline_files);
        // With no share online there is nothing to ask, so this returns before pn.plan is touched.
        // If at least one is online, the offline ones are only reported and the rest goes on.
        if (online.empty()) {
            say_here(NoticeLevel::Warn,
                     str::cat(names, " is offline, so those ", files,
                              " cannot be downloaded right now. They stay in your cart and "
                              "become available when the owner is back."));
            set_flash("Nothing to download right now: the owners are offline.");
            return;
        }
        say_here(NoticeLevel::Warn, str::cat("Leaving out ", files, " from ", names,
                                             " (offline). The rest is checked now."));
    }
    // The requests are sent while online still owns the entries; the next statement moves them
    // into PlanState, which then awaits one answer for each share. Any plan held before is
    // replaced.
    for (const auto& [share, entries] : online)
        send(api::Command::PlanDownload{share, entries});
    pn.plan = panels::PlanState(std::move(online));
    set_flash("Checking space and names...");
}

// Handles a plan that no longer matched when its download was confirmed. Only shares that
// dialog_activate stored in confirmed are dealt with; an event for any other share is ignored.
void App::plan_changed(api::Event::DownloadPlan e) {
    panels::Panels& pn = *panels;
    const auto kept = pn.confirmed.find(e.share);
    if (kept == pn.confirmed.end())
        return;
    // Moved out before the erase, which destroys the stored part. Erasing it also means a second
    // event for the same confirmation finds nothing and does not refill the cart again.
    cart::CartShare part = std::move(kept->second);
    pn.confirmed.erase(kept);
    // Nothing of it was queued: the part goes back to the cart, and the
    // plan as it is now is shown before anything is.
    std::vector<std::uint32_t> entries;
    for (const auto& [entry, size] : part.files)
        entries.push_back(entry);
    cart::set(pn.cart, part.share, part.name, part.nick, part.files);
    say_here(NoticeLevel::Warn,
             str::cat("\"", part.name,
                      "\" changed after you saw the plan, so none of its files "
                      "were added. Its files are back in your cart; check the new plan."));
    // By now the files are back in the cart, so stopping here loses nothing, and the plan in
    // preparation keeps its own selection and awaited answers.
    if (pn.plan) {
        // Another plan is being prepared: this one waits for /download.
        return;
    }
    panels::PlanInfo answer{e.share,      std::move(e.destination),
                            e.free_space, std::move(e.notes),
                            e.files,      e.total_bytes,
                            e.skipped,    e.fits,
                            e.plan};
    // The event already carries the new plan, so the state is built as answered and goes straight
    // to the dialog, without another request to the node.
    finish_plan(panels::PlanState({{e.share, std::move(entries)}}, std::move(answer)));
}

void App::finish_plan(panels::PlanState plan) {
    // No answers at all means there is nothing to show. If only some shares answered, the dialog
    // is built from those.
    if (plan.answers().empty()) {
        say_here(NoticeLevel::Warn,
                 "The sender went offline before the check finished. Your cart is kept; try "
                 "/download again when they are back.");
        return;
    }
    open_overlay(Overlay{dialog::build_plan_dialog(plan.answers(), plan.selection())});
    // Clears the line start_plan left, "Checking space and names...", which is out of date once
    // the dialog is open.
    flash.reset();
    flash_ticks = 0;
}

// In a tree opened for sharing, confirming starts the preview series for the ticked paths. In
// other trees it plans the cart, ticking the current row first if the cart is empty.
OverlayStep App::tree_confirm(tree::TreeView& view, bool* changed_tick) {
    if (const auto* pick = std::get_if<tree::TreePurpose::Share>(&view.purpose.value)) {
        std::vector<std::filesystem::path> paths = tree::selected_paths(view.tree);
        if (paths.empty()) {
            // With nothing ticked, the row under the cursor stands in, but only if it is a plain
            // file with a path. A folder or a link has to be ticked, so a whole folder is not
            // offered by merely resting on it.
            if (const auto i = tree::current(view.tree)) {
                const tree::Node& n = view.tree.nodes[*i];
                if (!n.is_dir && !n.link && n.path)
                    paths.push_back(*n.path);
            }
        }
        if (paths.empty()) {
            set_flash("Tick a folder or file first: press Space on it.");
            return OverlayStep::keep();
        }
        panels->previews.start(pick->room, std::move(paths));
        next_share_preview();
        return OverlayStep::close();
    }
    // A filled cart is planned as it is; the current row is not toggled, since that could untick a
    // file the user had chosen.
    if (!panels->cart.shares.empty()) {
        start_plan();
        return OverlayStep::keep();
    }
    // The cart is empty, so the current row is ticked for the user. sync_cart has to run before
    // the cart is tested again below, as the tick reaches the cart only through it. changed_tick
    // may be null when the caller does not need to know.
    if (tree::toggle_current(view.tree)) {
        if (changed_tick)
            *changed_tick = true;
        cart::sync_cart(*panels, view);
    }
    if (!panels->cart.shares.empty())
        start_plan();
    else
        set_flash("Tick something first: press Space on a file or folder.");
    return OverlayStep::keep();
}

// Asks for one preview at a time; dialog_activate calls this again after each answer. When no path
// is left it does nothing, which ends the series.
void App::next_share_preview() {
    std::optional<previews::Previews::Awaited> next = panels->previews.next();
    if (!next)
        return;
    // Moving the path is fine because next() returned a copy; the one kept in awaited_ stays whole
    // for matching the answer.
    send(api::Command::PreviewShare{std::move(next->second), false});
    set_flash("Checking what is in there...");
}

}  // namespace plumtrove::app

namespace plumtrove::panels {

// The loop reads the member selection_, not the parameter, which has already been moved from.
PlanState::PlanState(Selection selection) : selection_(std::move(selection)) {
    for (const auto& [share, entries] : selection_)
        awaited_.push_back(share);
}

// For a plan whose answer is already there: awaited_ stays empty, so answer() would refuse any
// further one.
PlanState::PlanState(Selection selection, PlanInfo answer) : selection_(std::move(selection)) {
    answers_.push_back(std::move(answer));
}

// Takes one answer for each awaited share. A repeated answer, or one for a share that was not
// asked about or has been dropped, returns false and changes nothing.
bool PlanState::answer(PlanInfo info) {
    const auto it = std::find(awaited_.begin(), awaited_.end(), info.share);
    if (it == awaited_.end())
        return false;
    awaited_.erase(it);
    answers_.push_back(std::move(info));
    return true;
}

bool PlanState::drop_share(const ShareId& share) {
    const bool was_awaited = std::erase(awaited_, share) > 0;
    std::erase_if(selection_, [&](const auto& s) { return s.first == share; });
    return was_awaited;
}

// Clears the shares from all three lists, so that neither an outstanding nor an already received
// answer brings them into the dialog.
void PlanState::drop_shares(const std::unordered_set<ShareId, ShareIdHash>& shares) {
    std::erase_if(selection_, [&](const auto& s) { return shares.contains(s.first); });
    std::erase_if(awaited_, [&](const ShareId& id) { return shares.contains(id); });
    std::erase_if(answers_, [&](const PlanInfo& a) { return shares.contains(a.share); });
}

}  // namespace plumtrove::panels

namespace plumtrove::previews {

// Replaces whatever paths were still waiting. The paths keep their order, which is the order they
// are previewed in.
void Previews::start(const RoomId& room, std::vector<std::filesystem::path> paths) {
    room_ = room;
    waiting_.assign(std::make_move_iterator(paths.begin()), std::make_move_iterator(paths.end()));
}

// A set room_ means a series is running. With two paths, the first two calls return them in turn;
// the third finds none waiting, clears room_ and returns nothing, as do later calls until start().
std::optional<Previews::Awaited> Previews::next() {
    if (!room_)
        return std::nullopt;
    if (waiting_.empty()) {
        room_.reset();
        return std::nullopt;
    }
    std::filesystem::path path = std::move(waiting_.front());
    waiting_.pop_front();
    awaited_ = Awaited{*room_, std::move(path)};
    return awaited_;
}

// The awaited path is tested on its own because it has already left waiting_, and because start()
// can set another room while an earlier path is still awaited.
void Previews::forget_room(const RoomId& room) {
    if (room_ == room) {
        room_.reset();
        waiting_.clear();
    }
    if (awaited_ && awaited_->first == room)
        awaited_.reset();
}

}  // namespace plumtrove::previews
