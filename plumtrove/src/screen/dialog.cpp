// Dialogs: the plan and share-preview dialogs, drawing, and keys.

#include "screen/dialog.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <set>

#include "app/offline_shares.hpp"
#include "screen/overlay_parts.hpp"
#include "text/fmt.hpp"
#include "text/safe.hpp"
#include "text/str_cat.hpp"

namespace plumtrove::dialog {

namespace {

using Dialog = panels::overlay::Dialog;
using panels::DialogAction;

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

Dialog build_plan_dialog(const std::vector<panels::PlanInfo>& answers, const Selection& selection) {
    std::uint64_t files = 0, bytes = 0, skipped = 0;
    std::optional<std::uint64_t> free;
    bool fits = true;
    for (const panels::PlanInfo& a : answers) {
        files = sat_add(files, a.files);
        bytes = sat_add(bytes, a.bytes);
        skipped = sat_add(skipped, a.skipped);
        if (a.free_space)
            free = free ? std::min(*free, *a.free_space) : *a.free_space;
        fits = fits && a.fits;
    }

    Dialog d;
    if (files == 0) {
        d.title = "Nothing new";
        d.lines.emplace_back(0,
                             "Everything you ticked is already downloaded or in your queue, so "
                             "there is nothing new to fetch.");
        d.buttons = {"OK"};
        DialogAction::DropFromCart drop;
        for (const auto& [share, entries] : selection)
            drop.shares.push_back(share);
        d.action = DialogAction{std::move(drop)};
        return d;
    }

    d.title = "Download";
    d.lines.emplace_back(0, str::cat("Download ", offline_shares::files_word(files), " (",
                                     fmt::human_size(bytes), ")?"));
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
            std::string shown = safe::safe(note, kNodeText);
            if (seen.insert(shown).second)
                d.lines.emplace_back(0, std::move(shown));
        }

    const bool short_space = !fits || (free && *free < sat_add(bytes, kSpaceMargin));
    if (short_space)
        d.lines.emplace_back(
            2, str::cat("NOT ENOUGH SPACE: this needs ", fmt::human_size(bytes), " but only ",
                        free ? fmt::human_size(*free) : std::string("not enough"),
                        " is free. Free up space or pick another folder with /set download.dir."));
    d.buttons = {short_space ? "Download anyway" : "Download", "Cancel"};
    d.selected = short_space ? 1 : 0;
    d.action = DialogAction{DialogAction::Download{selection}};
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
    for (const std::string& w : warnings)
        d.lines.emplace_back(2, safe::safe(w, kWarningText));
    d.buttons = {"Share", "Cancel"};
    d.selected = warnings.empty() ? 0 : 1;
    d.action = DialogAction{DialogAction::Share{path, room}};
    return d;
}

}  // namespace plumtrove::dialog

namespace plumtrove::screen {

using panels::Overlay;
using panels::OverlayStep;
using pt_tui::Key;
using pt_tui::KeyCode;

namespace {

const pt_tui::Style& line_style(const app::ThemeStyles& st, std::uint8_t level) {
    switch (level) {
        case 1:
        case 5:
            return st.ok;
        case 2:
            return st.warn;
        case 3:
            return st.error;
        case 4:
            return st.alert;
        default:
            return st.base;
    }
}

struct Row {
    std::string text;
    const pt_tui::Style* style;
};

}  // namespace

void draw_dialog(app::App& app, ui::Painter& p, ui::Area area, Overlay::Dialog& d,
                 const ui::Glyphs& g) {
    const auto& st = app.styles;
    const std::size_t x = area.x, y = area.y, w = area.width, h = area.height;
    // 1. Box and text widths.
    const std::size_t bw = std::min<std::size_t>(76, std::max<std::size_t>(w > 4 ? w - 4 : 0, 10));
    const std::size_t tw = std::max<std::size_t>(bw > 4 ? bw - 4 : 0, 8);
    // 2. Wrapped rows: ordinary lines, then warning lines.
    std::vector<Row> normal, warning;
    for (const auto& [level, text] : d.lines) {
        auto& group = dialog::is_warning(level) ? warning : normal;
        for (std::string& r : safe::wrap(text, tw))
            group.push_back({std::move(r), &line_style(st, level)});
    }
    const std::size_t gap = !normal.empty() && !warning.empty() ? 1 : 0;
    const std::size_t want = normal.size() + warning.size() + gap;
    // 3, 4. Box size and place.
    const std::size_t bh = std::max(std::min(h, want + 4), std::min<std::size_t>(h, 5));
    const std::size_t box_w = std::min(w, bw);
    const std::size_t left = w < bw ? x : x + (w - bw) / 2;
    const std::size_t top = y + (h - bh) / 2;
    const pt_tui::Rect box{u16(left), u16(top), u16(box_w), u16(bh)};
    app.draw_box(p, box, str::cat(" ", d.title, " "));

    // 5. Text rows; in a low box the warnings win.
    const std::size_t cap = bh > 4 ? bh - 4 : 0;
    std::vector<const Row*> shown;
    if (want <= cap) {
        for (const Row& r : normal)
            shown.push_back(&r);
        if (gap)
            shown.push_back(nullptr);
        for (const Row& r : warning)
            shown.push_back(&r);
    } else {
        const std::size_t kw = std::min(warning.size(), cap);
        for (std::size_t i = 0; i < cap - kw; ++i)
            shown.push_back(&normal[i]);
        for (std::size_t i = 0; i < kw; ++i)
            shown.push_back(&warning[i]);
    }
    for (std::size_t i = 0; i < shown.size(); ++i)
        if (shown[i])
            p.put(u16(left + 2), u16(top + 1 + i), shown[i]->text, tw, *shown[i]->style);

    // 6. Buttons.
    auto& hits = app.panels->hits;
    hits.buttons.clear();
    const std::size_t brow = top + bh >= 2 ? top + bh - 2 : top;
    std::size_t col = left + 2;
    const pt_tui::Style chosen =
        st.selection.add_modifier(pt_tui::modifier::Bold | pt_tui::modifier::Reversed);
    for (std::size_t i = 0; i < d.buttons.size(); ++i) {
        const std::string label = str::cat("[ ", d.buttons[i], " ]");
        const std::size_t end = p.put(u16(col), u16(brow), label, safe::width(label),
                                      i == d.selected ? chosen : st.base);
        if (end > col)
            hits.buttons.push_back({pt_tui::Rect{u16(col), u16(brow), u16(end - col), 1}, i});
        col += safe::width(label) + 2;
    }
    // 7. The hint, when there is room for it before the right border.
    const std::size_t border = left + box_w >= 1 ? left + box_w - 1 : left;
    if (border > col && border - col > 5) {
        const std::string_view hint = d.buttons.size() > 1
                                          ? "Left/Right choose, Enter confirms, Esc cancels"
                                          : "Enter closes";
        const std::size_t room = border - col;
        p.put(u16(col), u16(brow), safe::truncate_width(hint, room, g.ellipsis), room, st.dim);
    }
}

OverlayStep dialog_key(app::App& app, Overlay::Dialog& d, const Key& k) {
    const std::size_t n = std::max<std::size_t>(d.buttons.size(), 1);
    d.selected = std::min(d.selected, n - 1);
    const bool shift = (k.mods & pt_tui::kShift) != 0;
    auto prev = [&] { d.selected = (d.selected + n - 1) % n; };
    auto next = [&] { d.selected = (d.selected + 1) % n; };
    switch (k.code) {
        case KeyCode::Left:
        case KeyCode::BackTab:
            prev();
            return OverlayStep::keep();
        case KeyCode::Tab:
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
    const bool always =
        std::holds_alternative<panels::DialogAction::DropFromCart>(d.action.value) ||
        std::holds_alternative<panels::DialogAction::NextPreview>(d.action.value);
    if (d.buttons.size() >= 2 || always)
        return app.dialog_activate(d);
    return OverlayStep::keep();
}

}  // namespace plumtrove::screen
