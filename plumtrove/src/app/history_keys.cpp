// The keys of the transfer history and log viewer overlays, and opening them.

#include <algorithm>
#include <optional>
#include <system_error>

#include "app/app.hpp"
#include "app/misc_panels.hpp"
#include "app/panel_keys.hpp"
#include "app/panels.hpp"
#include "commands/command.hpp"
#include "grapheme.hpp"
#include "term/key_mods.hpp"
#include "text/fmt.hpp"
#include "text/input.hpp"
#include "text/safe.hpp"
#include "text/str_cat.hpp"
#include "utf8.hpp"

namespace plumtrove::keys {

namespace api = pt_node::api;
using key_mods::alt_alone;
using key_mods::ctrl_alone;
using key_mods::has;
using key_mods::typed;
using misc_panels::HistoryView;
using misc_panels::LogView;
using panels::Overlay;
using panels::OverlayStep;
using pt_tui::Key;
using pt_tui::KeyCode;

namespace {

// Matches a letter in either case; c must be a lower-case ASCII letter for the arithmetic to hold.
// For w (119) the other form is 119 - 97 + 65 = 87, which is W.
bool ctrl_char(const Key& k, char32_t c) {
    return ctrl_alone(k) && k.code == KeyCode::Char && (k.ch == c || k.ch == c - U'a' + U'A');
}

bool alt_char(const Key& k, char32_t c) {
    return alt_alone(k) && k.code == KeyCode::Char && (k.ch == c || k.ch == c - U'a' + U'A');
}

// The filter line's own keys; nothing for the keys it leaves alone.
enum class FilterKey { Taken, Done, Cleared, Other };

// Edits the filter in place and reports only what the caller must know to end editing: Enter keeps
// the text, Esc empties it, and both stop the edit in filtered_list_key.
FilterKey filter_key(std::string& filter, const Key& k) {
    if (typed(k)) {
        // A character that is refused, or that comes when the filter is full, is dropped but still
        // counts as taken. At the limit even a combining mark that would join the last cluster is
        // refused.
        if (!input::is_bad_char(k.ch) &&
            pt_text::count_graphemes(filter, misc_panels::kFilterClusters + 1) <
                misc_panels::kFilterClusters) {
            std::string c;
            pt_text::append_utf8(c, k.ch);
            misc_panels::append_to_filter(filter, c);
        }
        return FilterKey::Taken;
    }
    if (k.code == KeyCode::Backspace) {
        if (has(k, pt_tui::kCtrl) || has(k, pt_tui::kAlt))
            misc_panels::kill_word_back_str(filter);
        else
            misc_panels::pop_grapheme(filter);
        return FilterKey::Taken;
    }
    if (ctrl_char(k, U'w')) {
        misc_panels::kill_word_back_str(filter);
        return FilterKey::Taken;
    }
    if (ctrl_char(k, U'u')) {
        filter.clear();
        return FilterKey::Taken;
    }
    if (k.code == KeyCode::Enter)
        return FilterKey::Done;
    if (k.code == KeyCode::Esc) {
        filter.clear();
        return FilterKey::Cleared;
    }
    return FilterKey::Other;
}

// The keys the history and log lists share: while the filter is edited, Up
// and Down move and the rest edit it; otherwise the list keys move, `/`
// starts the filter, `q` closes, Esc and Tab are the frame's, and other
// non-character keys do nothing. Nothing when the key is the list's own.
template <typename View>
std::optional<OverlayStep> filtered_list_key(app::App& app, View& v, const Key& k) {
    // Four rows fewer than were last shown, and at least 1: 20 rows give a page of 16, while 4 or
    // fewer give 1. The test comes before the subtraction because the unsigned value would wrap.
    const std::size_t page = app.panels->page_rows > 4 ? app.panels->page_rows - 4 : 1;
    if (v.filter_editing) {
        if (k.code == KeyCode::Up || k.code == KeyCode::Down) {
            list_move(k, v.selected, v.visible.size(), page, false);
        } else {
            switch (filter_key(v.filter, k)) {
                // Both endings leave edit mode; whether the filter still applies depends on the
                // text filter_key left behind.
                case FilterKey::Done:
                case FilterKey::Cleared:
                    v.filter_editing = false;
                    break;
                default:
                    break;
            }
        }
        // The list is filtered again after each key in edit mode, so the rows follow the text as
        // it is typed. Returning keep here also means that Esc ends only the filter and leaves the
        // overlay open.
        v.refilter();
        return OverlayStep::keep();
    }
    // Movement keys are tried before any letter, so a key list_move takes never reaches the views'
    // own commands.
    if (list_move(k, v.selected, v.visible.size(), page, true))
        return OverlayStep::keep();
    if (k.code == KeyCode::Esc || k.code == KeyCode::Tab)
        return OverlayStep::unused();
    // Past this point only character keys remain, which is why history_key and log_key can switch
    // on the character without testing the key code.
    if (k.code != KeyCode::Char)
        return OverlayStep::keep();
    if (k.ch == U'/') {
        v.filter_editing = true;
        return OverlayStep::keep();
    }
    if (k.ch == U'q')
        return OverlayStep::close();
    return std::nullopt;
}

void export_history(app::App& app, HistoryView& v) {
    // The text is copied out before the reset, since the reset destroys the line that holds it.
    // The prompt is therefore closed in every case, also when the name turns out to be empty.
    const std::string text = command::unescape_path(v.export_path->text());
    v.export_path.reset();
    if (text.empty()) {
        app.set_flash("Give a file name to export to.");
        return;
    }
    const std::filesystem::path path = app::expand_tilde(text);
    // The export is only requested here, so both messages say that it is under way and not that it
    // has finished.
    app.send(api::Command::ExportTransferLog{path});
    app.set_flash(str::cat("Exporting history to ", safe::safe(path.string(), 100), "..."));
    app.say_here(app::NoticeLevel::Info, str::cat("Exporting the history to ",
                                                  safe::safe(path.string(), safe::kPathClusters)));
}

void export_key(app::App& app, HistoryView& v, const Key& k) {
    // The caller must have checked that the prompt is open. This reference points into it and ends
    // with it, so the Enter and Esc cases, which close the prompt, return without touching the
    // line again.
    input::InputLine& line = *v.export_path;
    if (typed(k)) {
        line.insert_char(k.ch);
        return;
    }
    switch (k.code) {
        case KeyCode::Home:
            line.home();
            return;
        case KeyCode::End:
            line.end();
            return;
        case KeyCode::Backspace:
            if (has(k, pt_tui::kCtrl) || has(k, pt_tui::kAlt))
                line.kill_word_back();
            else
                line.backspace();
            return;
        case KeyCode::Enter:
            export_history(app, v);
            return;
        case KeyCode::Esc:
            v.export_path.reset();
            return;
        case KeyCode::Left:
            if (ctrl_alone(k))
                line.word_left();
            else
                line.left();
            return;
        case KeyCode::Right:
            if (ctrl_alone(k))
                line.word_right();
            else
                line.right();
            return;
        case KeyCode::Delete:
            if (ctrl_alone(k))
                line.kill_word_forward();
            else
                line.del();
            return;
        default:
            break;
    }
    // Only keys the switch has no case for get here, among them letters held with Ctrl or Alt.
    // What matches none of these is dropped, because history_key keeps the overlay whatever
    // happens here.
    if (ctrl_char(k, U'w'))
        line.kill_word_back();
    else if (ctrl_char(k, U'u'))
        line.kill_to_start();
    else if (ctrl_char(k, U'a'))
        line.home();
    else if (ctrl_char(k, U'e'))
        line.end();
    else if (ctrl_char(k, U'k'))
        line.kill_to_end();
    else if (alt_char(k, U'b'))
        line.word_left();
    else if (alt_char(k, U'f'))
        line.word_right();
    else if (alt_char(k, U'd'))
        line.kill_word_forward();
}

std::string error_words(const pt_base::Error& e) {
    // A code other than 0 is turned into the system's own text, so 2 (ENOENT) reads as a missing
    // file. Without a code the error's own message is used.
    if (e.os_code() != 0)
        return std::generic_category().message(e.os_code());
    return e.message();
}

void reload_log(app::App& app, LogView& v) {
    auto read = misc_panels::tail_lines(v.path, v.count);
    // A failed read returns before anything is changed, so the lines already shown stay in place.
    if (!read) {
        app.set_flash(str::cat("Could not reload log (", error_words(read.error()), ")."));
        return;
    }
    std::vector<misc_panels::LogLine> parsed;
    parsed.reserve(read->size());
    for (const std::string& line : *read)
        parsed.push_back(misc_panels::parse_log_line(line));
    // The order matters: the new lines go in, the filter is applied to them, and only then is the
    // last visible row selected. With 40 visible rows that is row 39; with none it is 0, as the
    // subtraction would wrap.
    v.lines = std::move(parsed);
    v.refilter();
    v.selected = v.visible.empty() ? 0 : v.visible.size() - 1;
    // This counts the lines read, not those that pass the filter.
    app.set_flash(str::cat("Reloaded ", read->size(), " log lines."));
}

}  // namespace

OverlayStep history_key(app::App& app, HistoryView& v, const Key& k) {
    // The open prompt comes first, otherwise letters of a file name such as q or y would act as
    // list commands.
    if (v.export_path) {
        export_key(app, v, k);
        return OverlayStep::keep();
    }
    if (auto step = filtered_list_key(app, v, k))
        return std::move(*step);
    switch (k.ch) {
        case U'y':
            app.copy_history_row(v, false);
            break;
        case U'Y':
            app.copy_history_row(v, true);
            break;
        // The prompt starts out filled with a suggested path that can be edited. Once it is set,
        // export_key gets all further keys until Enter or Esc.
        case U'e': {
            input::InputLine line;
            line.insert_str(misc_panels::default_export_path(app.download_dir));
            v.export_path = std::move(line);
            break;
        }
        // Nothing is cleared here. The dialog takes the place of the history overlay and carries
        // the clearing as its action. The count is the view's total, not the number of rows the
        // filter leaves visible.
        case U'x': {
            Overlay::Dialog d;
            d.title = "Clear history";
            d.lines = {{0, str::cat("Clear the whole transfer history (", v.total, " ",
                                    fmt::plural(v.total, "entry", "entries"), ")?")},
                       {0, "Your downloaded files are not touched; only this list is emptied."}};
            d.buttons = {"Clear", "Cancel"};
            d.action = panels::DialogAction{panels::DialogAction::ClearHistory{}};
            return OverlayStep::replace(Overlay{std::move(d)});
        }
        default:
            break;
    }
    return OverlayStep::keep();
}

OverlayStep log_key(app::App& app, LogView& v, const Key& k) {
    // The log has no prompt of its own, so the shared keys come first, and while the filter is
    // edited y and r are text rather than commands.
    if (auto step = filtered_list_key(app, v, k))
        return std::move(*step);
    switch (k.ch) {
        case U'y':
        case U'Y':
            app.copy_log_row(v);
            break;
        case U'r':
            reload_log(app, v);
            break;
        default:
            break;
    }
    return OverlayStep::keep();
}

}  // namespace plumtrove::keys

namespace plumtrove::app {

void App::open_history() {
    // The overlay opens with a fresh view before the entries are asked for, so the view is in
    // place when the request goes out.
    open_overlay(
        panels::Overlay{panels::Overlay::History{std::make_unique<misc_panels::HistoryView>()}});
    send(api::Command::LoadTransferLog{misc_panels::kHistoryRows});
}

void App::open_log(misc_panels::LogView view) {
    // Unlike the history, the log comes in as a finished view from the caller and is moved to the
    // heap; no request is sent.
    open_overlay(panels::Overlay{
        panels::Overlay::Log{std::make_unique<misc_panels::LogView>(std::move(view))}});
}

}  // namespace plumtrove::app
