// Dialogs: the plan and share-preview dialogs, and their keys.

#include "app/dialog.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <set>

#include "app/offline_shares.hpp"
#include "text/fmt.hpp"
#include "text/safe.hpp"
#include "text/str_cat.hpp"

namespace plumtrove::dialog {

namespace {

using Dialog = panels::overlay::Dialog;
using panels::DialogAction;

// The test is made before the addition, because an unsigned sum that overflows would wrap to a
// small number. max - b itself cannot wrap. With a at max - 1 and b at 5, a exceeds max - 5 and
// the result is max.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

// Node texts shown in a dialog line.
constexpr std::size_t kNodeText = 200;
constexpr std::size_t kWarningText = 240;

}  // namespace

bool is_warning(std::uint8_t level) {
    return level == 2 || level == 3 || level == 4;
}

// Folds all answers into one set of totals first, then picks one of two dialogs. The choice rests
// on the summed file count, so one share with new files is enough for the download dialog.
Dialog build_plan_dialog(const std::vector<panels::PlanInfo>& answers, const Selection& selection) {
    std::uint64_t files = 0, bytes = 0, skipped = 0;
    std::optional<std::uint64_t> free;
    bool fits = true;
    for (const panels::PlanInfo& a : answers) {
        files = sat_add(files, a.files);
        bytes = sat_add(bytes, a.bytes);
        skipped = sat_add(skipped, a.skipped);
        // Answers that carry no free space are passed over, and the smallest reported value wins.
        // `free` stays unset only when no answer had one, which is shown as a space that could not
        // be checked.
        if (a.free_space)
            free = free ? std::min(*free, *a.free_space) : *a.free_space;
        fits = fits && a.fits;
    }

    Dialog d;
    // An empty list of answers ends up here too, since its total is zero.
    if (files == 0) {
        d.title = "Nothing new";
        d.lines.emplace_back(0,
                             "Everything you ticked is already downloaded or in your queue, so "
                             "there is nothing new to fetch.");
        d.buttons = {"OK"};
        DialogAction::DropFromCart drop;
        // Only the share ids matter for emptying the cart; the ticked entries are not needed.
        for (const auto& [share, entries] : selection)
            drop.shares.push_back(share);
        d.action = DialogAction{std::move(drop)};
        return d;
    }

    d.title = "Download";
    d.lines.emplace_back(0, str::cat("Download ", offline_shares::files_word(files), " (",
                                     fmt::human_size(bytes), ")?"));
    // Only the first answer's destination is shown, even when several shares are planned.
    const std::string dest = answers.empty()
                                 ? std::string()
                                 : safe::safe(answers.front().destination.string(), kNodeText);
    d.lines.emplace_back(0, str::cat("Saving to: ", dest));
    if (free)
        d.lines.emplace_back(0, str::cat("Free space on that drive: ", fmt::human_size(*free)));
    else
        d.lines.emplace_back(0, "Free space: could not be checked");
    if (skipped > 0)
        d.lines.emplace_back(0, str::cat(offline_shares::files_word(skipped),
                                         " already downloaded or queued - skipped."));
    std::set<std::string> seen;
    for (const panels::PlanInfo& a : answers)
        for (const std::string& note : a.notes) {
            // Duplicates are compared after cleaning and cutting, so two notes that would look the
            // same on screen appear once. The first one keeps its place in the order.
            std::string shown = safe::safe(note, kNodeText);
            if (seen.insert(shown).second)
                d.lines.emplace_back(0, std::move(shown));
        }

    // Space is short when any share says it does not fit, or when the smallest free space cannot
    // hold the total plus the margin. For 100 MiB of files the limit is 164 MiB, so 150 MiB free
    // counts as short. The sum saturates, so a huge total cannot wrap round and seem to fit.
    const bool short_space = !fits || (free && *free < sat_add(bytes, kSpaceMargin));
    if (short_space)
        d.lines.emplace_back(
            2, str::cat("NOT ENOUGH SPACE: this needs ", fmt::human_size(bytes), " but only ",
                        free ? fmt::human_size(*free) : std::string("not enough"),
                        " is free. Free up space or pick another folder with /set download.dir."));
    d.buttons = {short_space ? "Download anyway" : "Download", "Cancel"};
    // Button 1 is "Cancel", so when space is short a plain Enter does not start the download.
    d.selected = short_space ? 1 : 0;
    // The action carries the selection as well as each share's plan, so the answer can be carried
    // out without asking for the plans again.
    DialogAction::Download download{selection};
    for (const panels::PlanInfo& a : answers)
        download.plans.emplace_back(a.share, a.plan);
    d.action = DialogAction{std::move(download)};
    return d;
}

Dialog build_share_dialog(std::string_view room_name, const RoomId& room,
                          const std::filesystem::path& path, std::uint64_t files,
                          std::uint64_t bytes, const SkipCounts& skipped,
                          const std::vector<std::string>& warnings) {
    const std::string shown = safe::safe(path.string(), kNodeText);
    // A file with a control character in its name is readable; it is left
    // out for its name, and says so.
    std::string others;
    // These counts are built once because both forms of the dialog end their skipped list with
    // them.
    if (skipped.unreadable > 0)
        others += str::cat(", unreadable: ", skipped.unreadable);
    if (skipped.bad_names > 0)
        others += str::cat(", names that cannot be shared: ", skipped.bad_names);
    Dialog d;
    if (files == 0) {
        d.title = "Nothing to share";
        d.lines.emplace_back(0, str::cat("There is nothing to share in ", shown,
                                         " (hidden items skipped: ", skipped.hidden,
                                         ", links skipped: ", skipped.links, others, ")."));
        d.buttons = {"OK"};
        // The action is to go on to the next preview, so a folder with nothing in it does not hold
        // up others that wait. dialog_key runs this action however the dialog is dismissed.
        d.action = DialogAction{DialogAction::NextPreview{}};
        return d;
    }
    d.title = "Share";
    d.lines.emplace_back(0, str::cat("Share ", offline_shares::files_word(files), " (",
                                     fmt::human_size(bytes), ") with #", room_name, "?"));
    d.lines.emplace_back(0, str::cat("From: ", shown));
    d.lines.emplace_back(0, str::cat("Hidden/secret items skipped: ", skipped.hidden,
                                     ", links skipped: ", skipped.links, others));
    d.lines.emplace_back(
        0, str::cat("Everyone in #", room_name, " will be able to see and download these files."));
    // Level 2 is one that is_warning accepts.
    for (const std::string& w : warnings)
        d.lines.emplace_back(2, safe::safe(w, kWarningText));
    d.buttons = {"Share", "Cancel"};
    // Any warning moves the preselection to "Cancel", so sharing then takes a deliberate move or
    // y.
    d.selected = warnings.empty() ? 0 : 1;
    // The action holds the real path, not `shown`, which may have been cleaned or cut and so might
    // no longer name the folder.
    d.action = DialogAction{DialogAction::Share{path, room}};
    return d;
}

}  // namespace plumtrove::dialog

namespace plumtrove::keys {

using panels::Overlay;
using panels::OverlayStep;
using pt_tui::Key;
using pt_tui::KeyCode;

OverlayStep dialog_key(app::App& app, Overlay::Dialog& d, const Key& k) {
    // Counting at least one button keeps n - 1 and the remainders below valid even for a dialog
    // without buttons. The selection is then pulled into range before any key uses it.
    const std::size_t n = std::max<std::size_t>(d.buttons.size(), 1);
    d.selected = std::min(d.selected, n - 1);
    const bool shift = (k.mods & pt_tui::kShift) != 0;
    // Adding n - 1 steps back without going below zero: with two buttons, 0 becomes (0 + 1) % 2 =
    // 1. Both moves wrap at the ends.
    auto prev = [&] { d.selected = (d.selected + n - 1) % n; };
    auto next = [&] { d.selected = (d.selected + 1) % n; };
    switch (k.code) {
        case KeyCode::Left:
        case KeyCode::BackTab:
            prev();
            return OverlayStep::keep();
        case KeyCode::Tab:
            // Shift+Tab may arrive as Tab with the shift bit or as BackTab, and both go back.
            shift ? prev() : next();
            return OverlayStep::keep();
        case KeyCode::Right:
            next();
            return OverlayStep::keep();
        case KeyCode::Enter:
            return app.dialog_activate(d);
        case KeyCode::Esc:
            break;
        case KeyCode::Char:
            if (k.ch == U'y' || k.ch == U'Y') {
                // y means the first button whatever was selected, so it confirms even when
                // "Cancel" was preselected. The selection must be set before dialog_activate,
                // which gets only the dialog.
                d.selected = 0;
                return app.dialog_activate(d);
            }
            if (k.ch == U'n' || k.ch == U'N')
                break;
            return OverlayStep::keep();
        default:
            return OverlayStep::keep();
    }
    // n, N and Esc: the last button; a one-button dialog runs its action
    // only when the action must run on every dismissal.
    d.selected = n - 1;
    // These two actions move other state along, emptying the cart or going on to the next preview,
    // so they must run even when the only button is dismissed with Esc.
    const bool always =
        std::holds_alternative<panels::DialogAction::DropFromCart>(d.action.value) ||
        std::holds_alternative<panels::DialogAction::NextPreview>(d.action.value);
    if (d.buttons.size() >= 2 || always)
        return app.dialog_activate(d);
    return OverlayStep::keep();
}

}  // namespace plumtrove::keys
