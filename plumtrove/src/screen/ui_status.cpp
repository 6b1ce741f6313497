// The status bar: time, nick, window, activity, node state and a message,
// fitted to the bar's width every frame.

#include <algorithm>
#include <set>

#include "app/app.hpp"
#include "app/panels.hpp"
#include "app/queue.hpp"
#include "commands/command.hpp"
#include "commands/limits.hpp"
#include "props.hpp"
#include "screen/screen.hpp"
#include "screen/ui.hpp"
#include "text/fmt.hpp"
#include "text/safe.hpp"
#include "text/str_cat.hpp"

namespace plumtrove::screen {

using app::Activity;
using app::App;
using app::Buffer;
namespace api = pt_node::api;
using api::PeerKey;

namespace {

// The frame is picked by the tick count modulo the array's size, so the two sets may differ in
// length.
constexpr std::array<std::string_view, 4> kSpinAscii = {"|", "/", "-", "\\"};
constexpr std::array<std::string_view, 10> kSpin = {"⠋", "⠙", "⠹", "⠸", "⠼",
                                                    "⠴", "⠦", "⠧", "⠇", "⠏"};

// Adds one blank to every part, the last included: widths 7 and 5 cost 14. The fitting and
// right-alignment sums below rely on that trailing blank.
std::size_t cost(const std::vector<std::string>& parts) {
    std::size_t c = 0;
    for (const auto& s : parts)
        c += safe::width(s) + 1;
    return c;
}

std::string no_spaces(std::string s) {
    s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
    return s;
}

// `over` drawn on the bar: its colours, with the bar's background and the
// bar's added modifiers.
pt_tui::Style on_bar(const pt_tui::Style& over, const pt_tui::Style& bar) {
    pt_tui::Style s = over;
    // A bar without a background of its own leaves the one in `over` standing.
    if (bar.bg)
        s.bg = bar.bg;
    s.add = static_cast<pt_tui::Modifier>(s.add | bar.add);
    return s;
}

// The caller must have checked that an index is set and lies within the candidates, as it is read
// here without a test.
std::string tab_list(const input::Completion& c) {
    const std::size_t n = c.cands.size();
    const std::size_t cur = *c.index;
    std::size_t start = 0, count = n;
    // Five or more candidates are cut to a window of four that begins one before the current one.
    // With 8 candidates and index 3 it covers 2 to 5, dotted at both ends; index 7 is held back to
    // a start of 4, so the window never runs past the end.
    if (n >= 5) {
        count = 4;
        start = std::min(cur > 0 ? cur - 1 : 0, n - 4);
    }
    std::string list;
    for (std::size_t i = start; i < start + count; ++i) {
        if (i > start)
            list += "  ";
        list += pt_text::trim_white_space(c.cands[i]);
    }
    return str::cat("Tab ", cur + 1, "/", n, ": ", start > 0 ? "... " : "", list,
                    start + count < n ? " ..." : "");
}

// (window number, activity) of the other windows with activity.
std::vector<std::pair<std::size_t, Activity>> act_list(const App& app) {
    // Numbers start at 1, matching the window number shown for the current buffer.
    std::vector<std::pair<std::size_t, Activity>> out;
    for (std::size_t i = 0; i < app.buffers.size(); ++i)
        if (i != app.current && app.buffers[i].activity != Activity::None)
            out.emplace_back(i + 1, app.buffers[i].activity);
    return out;
}

}  // namespace

// Builds the left and right parts as lists of strings, drops or shortens parts until they fit, and
// only then paints. `app.current` must be a valid buffer index.
void draw_status(const App& app, ui::Painter& p, pt_tui::Rect area, const ui::Glyphs& g,
                 std::optional<std::size_t> chat_scroll) {
    const std::size_t W = area.width;
    const auto& styles = app.styles;
    const auto& panels = app.panels;
    const bool ascii = app.ascii;
    const Buffer& cur = app.buffers[app.current];
    // A scroll value passed in takes precedence over the one stored in the buffer.
    const std::size_t scroll = chat_scroll.value_or(cur.scroll);

    // The order is also the order of sacrifice: parts are removed from the front when space runs
    // out, so the time goes first and the nick second.
    std::vector<std::string> left;
    left.push_back(str::cat("[", fmt::hhmm_local(app.wall_ms()), "]"));
    left.push_back(
        str::cat("[", app.me ? std::string_view(app.me->nick) : std::string_view("you"), "]"));
    left.push_back(str::cat("[", app.current + 1, ":", cur.name, "]"));
    if (const auto acts = act_list(app); !acts.empty()) {
        // Gives for example "[Act: 2,5! Alt-A]", with the mark for high activity. The opening text
        // is searched for twice further down, to drop this part and to colour it, so all three
        // places must change together.
        std::string s = "[Act: ";
        for (std::size_t i = 0; i < acts.size(); ++i) {
            if (i > 0)
                s += ',';
            s += str::cat(acts[i].first, acts[i].second == Activity::High ? "!" : "");
        }
        s += " Alt-A]";
        left.push_back(std::move(s));
    }
    if (scroll != 0)
        left.push_back(cur.new_while_scrolled > 0
                           ? str::cat("[scrolled: ", cur.new_while_scrolled, " new - PgDn]")
                           : std::string("[scrolled - PgDn]"));

    // This side is shortened from its end, so what is pushed first survives longest.
    std::vector<std::string> right;
    const std::string_view spin =
        ascii ? kSpinAscii[app.ticks % kSpinAscii.size()] : kSpin[app.ticks % kSpin.size()];
    // Without an own identity the bar says connecting, which hides the working sign; that one
    // covers an unfinished plan, an awaited file list or an awaited preview.
    if (!app.me)
        right.push_back(str::cat("[", spin, " connecting]"));
    else if ((panels->plan && !panels->plan->complete()) || panels->catalogue.awaited_list() ||
             panels->previews.awaited())
        right.push_back(str::cat("[", spin, " working]"));
    if (panels->share_progress)
        right.push_back(str::cat("[sharing ", panels->share_progress->first, "/",
                                 panels->share_progress->second, "]"));
    // Left out in the transfers window. Waiting files take precedence over failures, and a queue
    // with neither adds no part.
    if (!app.in_transfers_buffer() && !panels->queue.empty()) {
        const queue::Totals& t = panels->queue.totals();
        if (t.waiting > 0)
            right.push_back(str::cat("[Q: ", t.done, "/", t.files, "]"));
        else if (t.failed > 0)
            right.push_back(str::cat("[Q: ", t.failed, " failed]"));
    }
    // A value of zero leaves that direction out, and if both are zero the whole part. Spaces are
    // stripped to keep it short.
    if (panels->down_bps != 0 || panels->up_bps != 0) {
        std::string s;
        if (panels->down_bps != 0)
            s += str::cat(ascii ? "v" : "▼", no_spaces(limits::format_rate(panels->down_bps)));
        if (panels->up_bps != 0) {
            if (!s.empty())
                s += ' ';
            s += str::cat(ascii ? "^" : "▲", no_spaces(limits::format_rate(panels->up_bps)));
        }
        right.push_back(str::cat("[", s, "]"));
    }
    const auto [down, up] = app.rates();
    if (down != 0 && up != 0)
        right.push_back(str::cat("[", g.down, " ", fmt::human_rate(down), " ", g.up, " ",
                                 fmt::human_rate(up), "]"));
    else if (down != 0)
        right.push_back(str::cat("[", g.down, " ", fmt::human_rate(down), "]"));
    else if (up != 0)
        right.push_back(str::cat("[", g.up, " ", fmt::human_rate(up), "]"));
    if (app.relay.relay_only_active)
        right.push_back("[relay-only]");
    if (!app.rooms.empty()) {
        // Counts each person once even if they share several rooms with us.
        std::set<PeerKey> seen;
        std::size_t direct = 0, relayed = 0;
        for (const auto& [id, room] : app.rooms)
            for (const auto& m : room.members) {
                // The order of the tests matters: offline entries are skipped before the insert,
                // so someone offline in one room can still be counted from another. The first
                // online entry decides which path is counted, and one with no path adds to neither
                // number.
                if (m.me || !m.online || !seen.insert(m.id).second)
                    continue;
                if (m.path == api::kPathDirect)
                    ++direct;
                else if (m.path != api::kPathNone)
                    ++relayed;
            }
        right.push_back(str::cat("[direct ", direct, " / relay ", relayed, "]"));
    }

    // The message, when there is one, replaces the right side.
    std::optional<std::string> message;
    bool warn_message = false;
    // One message at most, by priority: a flash, then the invite hint, then the completion list.
    // The first two are coloured as warnings.
    if (app.flash) {
        message = *app.flash;
        warn_message = true;
    } else if (command::looks_like_ticket(app.input.text())) {
        message = "Looks like an invite - press Enter to join";
        // These tests are what `tab_list` depends on: the index is set and in range.
        warn_message = true;
    } else if (const auto& c = app.input.completion();
               c && c->cands.size() >= 2 && c->index && *c->index < c->cands.size()) {
        message = tab_list(*c);
    }

    if (!message) {
        // The added 1 is the blank at the bar's left edge. With W 40 and a left side costing 23,
        // the right side may cost 16. Once it is empty, the left side gives up its front parts
        // until two remain.
        while (1 + cost(left) + cost(right) > W && !right.empty())
            right.pop_back();
        while (1 + cost(left) + cost(right) > W && left.size() >= 3)
            left.erase(left.begin());
    } else {
        // Two more columns for the brackets around the message.
        const std::size_t mw = safe::width(*message) + 2;
        // Two rounds at most, which can take away the time and the nick but not the window name.
        for (int i = 0; i < 2 && 1 + cost(left) + mw + 1 > W && left.size() > 1; ++i)
            left.erase(left.begin());
        if (1 + cost(left) + mw + 1 > W) {
            auto act = std::find_if(left.begin(), left.end(),
                                    [](const std::string& s) { return s.starts_with("[Act:"); });
            if (act != left.end())
                left.erase(act);
        }
        // The columns left after the leading blank, the left parts and one closing blank. With W
        // 60 and a left side costing 9, that is 49.
        std::size_t room = W > cost(left) + 2 ? W - (cost(left) + 2) : 0;
        right.clear();
        if (room <= 5) {
            // Too little is left for a useful message, so everything but the first left part is
            // given up and the space is worked out again. The 3 stands for the blanks before,
            // between and after the two parts.
            left.resize(1);
            const std::size_t fw = safe::width(left.front()) + 3;
            room = W > fw ? W - fw : 0;
            if (room > 3)
                right.push_back(
                    str::cat("[", safe::truncate_width(*message, room - 2, g.ellipsis), "]"));
        } else if (mw > room) {
            right.push_back(
                str::cat("[", safe::truncate_width(*message, room - 2, g.ellipsis), "]"));
        } else {
            right.push_back(str::cat("[", *message, "]"));
        }
    }

    // Painted first so that the gaps between the parts have the bar's colours too.
    p.fill(area, styles.bar);
    const std::size_t edge = area.right();
    std::size_t x = area.x + 1u;
    for (const auto& part : left) {
        // Also keeps `edge - x` below from wrapping.
        if (x >= edge)
            break;
        const pt_tui::Style st =
            part.starts_with("[Act") ? on_bar(styles.mention, styles.bar) : styles.bar;
        x = p.put(static_cast<std::uint16_t>(x), area.y, part, edge - x, st);
        x += 1;
    }
    if (right.empty())
        return;
    std::size_t total = cost(right);
    // If the parts fill the bar or more, nothing is drawn on the right. Past this test `total` is
    // at most W, so the subtraction below cannot wrap.
    const std::size_t span = total - 1;  // the parts with one blank between them
    if (span >= W)
        return;
    // The trailing blank in `total` becomes the right margin: with W 80 and parts of 7 and 10
    // columns, the total is 19, drawing starts at column 61 and the last column stays empty.
    x = area.x + W - total;
    const pt_tui::Style rs = message && warn_message ? on_bar(styles.warn, styles.bar) : styles.bar;
    for (const auto& part : right) {
        if (x >= edge)
            break;
        x = p.put(static_cast<std::uint16_t>(x), area.y, part, edge - x, rs);
        x += 1;
    }
}

}  // namespace plumtrove::screen
