// Copy mode, the plain form of a line, and every copy to the clipboard.

#include "app/copy.hpp"

#include <algorithm>

#include "app/app.hpp"
#include "app/panels.hpp"
#include "grapheme.hpp"
#include "props.hpp"
#include "term/clip.hpp"
#include "text/fmt.hpp"
#include "text/safe.hpp"
#include "text/str_cat.hpp"

namespace plumtrove::copy {

// The marks may be set in either order: a start at 7 with the cursor at 3 gives (3, 7). A second
// mark without a first one is ignored.
std::pair<std::size_t, std::size_t> CopyMode::range() const {
    if (!start)
        return {cursor, cursor};
    const std::size_t other = end ? *end : cursor;
    return {std::min(*start, other), std::max(*start, other)};
}

std::string files_word(std::size_t n) {
    return n == 1 ? std::string("1 line") : str::cat(n, " lines");
}

}  // namespace plumtrove::copy

namespace plumtrove::app {

namespace {

// The slash goes in only once something has been written, so {"a", "b", "c"} becomes "a/b/c" with
// none in front, and an empty list gives an empty string.
std::string join_path(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& p : parts) {
        if (!out.empty())
            out += '/';
        out += p;
    }
    return out;
}

}  // namespace

void App::start_copy_mode() {
    // Copy mode works on the lines of the current window, so it does not start while a panel is
    // open.
    if (panels->overlay) {
        set_flash("Close this panel (q) to copy chat lines, or press y to copy the selected row.");
        return;
    }
    // The empty check must come before the mode is created: size() - 1 on an empty window would
    // wrap to a huge index and break the rule that the cursor names an existing line.
    if (in_transfers_buffer() || buffers[current].lines.empty()) {
        set_flash("There are no lines to copy in this window.");
        return;
    }
    // The cursor starts on the newest line with no marks set, so Enter at once would cover just
    // that line. Any earlier selection is replaced.
    copy_mode = CopyMode{.window = current, .cursor = buffers[current].lines.size() - 1};
    set_flash("Copy mode: Up/Down move, Space marks start and end, Enter copies, Esc cancels");
}

// The body depends on the kind of line. A kind not named here leaves it empty, and with timestamps
// on, such a line is its time and a space.
std::string App::line_plain(const Line& line) const {
    std::string body;
    if (const auto* c = line.kind.as<LineKind::Chat>())
        body = str::cat(c->nick, ": ", c->text);
    else if (const auto* a = line.kind.as<LineKind::Action>())
        body = str::cat("* ", a->nick, " ", a->text);
    else if (const auto* n = line.kind.as<LineKind::Notice>())
        body = n->text;
    else if (const auto* t = line.kind.as<LineKind::Text>())
        body = std::string(pt_text::trim_white_space_start(t->text));
    if (copy.copy_timestamps)
        return str::cat(fmt::hhmm_local(line.time), " ", body);
    return body;
}

// Counts back from the newest line, starting at 1 and passing over everything but chat and action
// lines. For a window holding chat, notice, action, n = 1 gives index 2 and n = 2 gives index 0.
// Zero, or more than there are, gives nothing. `w` must be a valid window index.
std::optional<std::size_t> App::nth_chat_line(std::size_t w, std::uint64_t n) const {
    const auto& lines = buffers[w].lines;
    std::uint64_t seen = 0;
    // The index is tested before it is lowered, so the unsigned counter reaches 0 and stops there
    // without wrapping.
    for (std::size_t i = lines.size(); i-- > 0;) {
        if (!lines[i].kind.is<LineKind::Chat>() && !lines[i].kind.is<LineKind::Action>())
            continue;
        if (++seen == n)
            return i;
    }
    return std::nullopt;
}

void App::copy_text(std::string_view text) {
    const std::string cleaned = plumtrove::clip::clean_for_copy(text);
    // The check is on the cleaned text, since cleaning may remove all there was. It also keeps
    // empty text away from back() below, which needs at least one character.
    if (pt_text::is_blank(cleaned)) {
        set_flash("Nothing to copy there.");
        return;
    }
    const auto feeds = static_cast<std::size_t>(std::count(cleaned.begin(), cleaned.end(), '\n'));
    // A last line without a line feed still counts: "a\nb" has one feed and gives 2 lines, and
    // "a\nb\n" has two feeds and also gives 2.
    const std::size_t lines = feeds + (cleaned.back() != '\n' ? 1 : 0);
    // A line feed is a cluster of its own; it is not a character the user copied.
    const std::size_t chars = pt_text::count_graphemes(cleaned) - feeds;

    // A failure is told twice, as a warning line with the reason and as a short flash. The reason
    // comes from outside, so it is made display-safe and kept short.
    auto took = clip.set(cleaned);
    if (!took) {
        say_here(NoticeLevel::Warn, str::cat("Could not copy to the clipboard (",
                                             safe::safe(took.error().message(), 80),
                                             "). Select the text with the mouse instead."));
        set_flash("Could not copy to the clipboard.");
        return;
    }
    // What is said depends on which kind of clipboard took it, not on its
    // place in the pair (over ssh the terminal's comes first).
    plumtrove::clip::Clipboard& board =
        *took == ClipManager::Took::Primary ? clip.primary() : clip.fallback();
    if (dynamic_cast<plumtrove::clip::Osc52*>(&board) != nullptr)
        set_flash("Copied via the terminal (OSC 52) - if nothing pastes, your terminal blocks it");
    else
        set_flash(str::cat("Copied ", plumtrove::copy::files_word(lines), " (", chars,
                           " characters) to the clipboard"));
}

void App::copy_log_row(const misc_panels::LogView& view) {
    // The selection indexes `visible`, whose values index `lines`, so both steps are checked, the
    // outer one first. A stale or empty view copies nothing.
    if (view.selected >= view.visible.size() || view.visible[view.selected] >= view.lines.size())
        return;
    const misc_panels::LogLine& l = view.lines[view.visible[view.selected]];
    std::string text;
    // The separating space is added only between parts that have text, so a missing level or
    // target leaves no double space.
    for (const std::string* part : {&l.time, &l.level, &l.target, &l.message}) {
        if (part->empty())
            continue;
        if (!text.empty())
            text += ' ';
        text += *part;
    }
    copy_text(text);
}

void App::copy_history_row(const misc_panels::HistoryView& view, bool detailed) {
    // Like the log view, the selected row reaches its entry through `visible`, and both indexes
    // must be in range.
    if (view.selected >= view.visible.size() || view.visible[view.selected] >= view.entries.size())
        return;
    const api::TransferLogEntry& e = view.entries[view.visible[view.selected]];
    const bool download = e.direction == api::Direction::Download;
    const std::string_view from_to = download ? "from" : "to";
    // The short form names just the file and the other side, as in "a.txt (from bo)". The detailed
    // form adds time, size and result.
    if (!detailed) {
        copy_text(str::cat(e.name, " (", from_to, " ", e.nick, ")"));
        return;
    }
    const std::string detail = e.detail.empty() ? std::string() : str::cat(" (", e.detail, ")");
    copy_text(str::cat(fmt::human_when(e.ts_ms, wall_ms()), " ", download ? "received" : "sent",
                       " ", e.name, " ", from_to, " ", e.nick, " - ", fmt::human_size(e.size),
                       " - ", e.result, detail));
}

void App::copy_hit(const search_panel::SearchView& view, bool detailed) {
    // Hits have no filtered index in between, so one bounds check is enough; it also covers an
    // empty result.
    if (view.selected >= view.hits.size())
        return;
    const api::SearchHit& hit = view.hits[view.selected];
    const std::string path = join_path(hit.path);
    if (!detailed) {
        copy_text(path);
        return;
    }
    // folder_files is set only for a hit that stands for a folder, which then shows its count of
    // matching files before the size.
    const std::string size = hit.folder_files ? str::cat(*hit.folder_files, " matching files, ",
                                                         fmt::human_size(hit.size))
                                              : fmt::human_size(hit.size);
    std::string nicks;
    for (const api::HitSource& s : hit.sources) {
        if (!nicks.empty())
            nicks += ", ";
        nicks += s.nick;
    }
    copy_text(str::cat(path, " - ", size, " - from ", nicks));
}

}  // namespace plumtrove::app
