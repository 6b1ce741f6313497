// Output into windows (lines, notices, flashes, the bell) and the way out to
// the node (submission, chat, send).

#include <algorithm>
#include <limits>
#include <utility>

#include "app/app.hpp"
#include "app/line_rows.hpp"
#include "app/panels.hpp"
#include "commands/command.hpp"
#include "grapheme.hpp"
#include "msg.hpp"
#include "names.hpp"
#include "props.hpp"
#include "text/emoji.hpp"
#include "text/fmt.hpp"
#include "text/safe.hpp"
#include "time.hpp"
#include "utf8.hpp"

namespace plumtrove::app {

namespace {

constexpr std::string_view kTarget = "plumtrove::app";

// Clusters and bytes: a cluster is at least one byte.
constexpr std::size_t kMaxOutgoing = pt_proto::msg::kMaxChatTextBytes;

template <typename N>
void sat_inc(N& n) {
    if (n < std::numeric_limits<N>::max())
        ++n;
}

Activity notice_activity(NoticeLevel level) {
    switch (level) {
        case NoticeLevel::Info:
            return Activity::None;
        case NoticeLevel::Ok:
        case NoticeLevel::Arrival:
        case NoticeLevel::Departure:
            return Activity::Low;
        case NoticeLevel::Warn:
        case NoticeLevel::Error:
            return Activity::Medium;
        case NoticeLevel::Alert:
        case NoticeLevel::Accent:
            return Activity::High;
    }
    return Activity::None;
}

// say_here's own table: its answers to commands always mark the window.
Activity say_here_activity(NoticeLevel level) {
    switch (level) {
        case NoticeLevel::Info:
        case NoticeLevel::Ok:
            return Activity::Low;
        case NoticeLevel::Warn:
        case NoticeLevel::Error:
            return Activity::Medium;
        case NoticeLevel::Alert:
            return Activity::High;
        case NoticeLevel::Arrival:
        case NoticeLevel::Departure:
        case NoticeLevel::Accent:
            return Activity::None;
    }
    return Activity::None;
}

void shift_down(std::optional<std::size_t>& index) {
    if (!index)
        return;
    if (*index == 0)
        index.reset();
    else
        --*index;
}

}  // namespace

void App::push(std::size_t w, LineKind kind, Activity a) {
    Buffer& b = buffers[w];
    const bool viewed = !panels->overlay && w == current;
    b.lines.push_back(Line{std::move(kind), std::nullopt, wall_ms()});
    ++b.pushed;
    std::size_t rows = 0;
    if (viewed && b.scroll > 0) {
        // Only a scrolled view needs the new line's height, to stay where it
        // is: its rows as the screen draws them at the recorded width, and a
        // date divider above it when the day changed.
        const Line& line = b.lines.back();
        rows = line_rows(*this, line, chat_width).size();
        if (b.lines.size() >= 2) {
            const Line& prev = b.lines[b.lines.size() - 2];
            if (line.time != 0 && prev.time != 0) {
                const auto d1 = fmt::date_key_local(line.time), d0 = fmt::date_key_local(prev.time);
                rows += d1 && d0 && *d1 != *d0;
            }
        }
    }

    bool dropped = false;
    while (b.lines.size() > Buffer::kMaxLines) {
        b.lines.pop_front();
        dropped = true;
        shift_down(b.first_unread);
        shift_down(b.unread_mark);
        if (copy_mode && copy_mode->window == w) {
            if (copy_mode->cursor == 0) {
                copy_mode.reset();
            } else {
                --copy_mode->cursor;
                if (copy_mode->start && *copy_mode->start > 0)
                    --*copy_mode->start;
                if (copy_mode->end && *copy_mode->end > 0)
                    --*copy_mode->end;
            }
        }
    }
    if (dropped && find && find->window == w)
        recompute_find();

    if (!viewed) {
        if (a > Activity::None)
            b.activity = std::max(b.activity, a);
        if (a >= Activity::Medium) {
            if (!b.first_unread)
                b.first_unread = b.lines.size() - 1;
            sat_inc(b.unread);
        }
    } else {
        if (b.scroll > 0)
            b.scroll = b.scroll > std::numeric_limits<std::size_t>::max() - rows
                           ? std::numeric_limits<std::size_t>::max()
                           : b.scroll + rows;
        if (a >= Activity::Medium && b.scroll > 0)
            sat_inc(b.new_while_scrolled);
    }
}

void App::notice(std::size_t w, NoticeLevel level, std::string_view text) {
    push(w, {LineKind::Notice{level, safe::safe(text, safe::kLineClusters)}},
         notice_activity(level));
}

void App::say_here(NoticeLevel level, std::string_view text) {
    push(current, {LineKind::Notice{level, safe::safe(text, safe::kLineClusters)}},
         say_here_activity(level));
    if (in_transfers_buffer())
        set_flash(text);
}

void App::text_here(std::string_view text) {
    push(current, {LineKind::Text{true, safe::safe(text, safe::kLineClusters)}}, Activity::Low);
}

void App::text_line() {
    push(0, {LineKind::Text{true, "Tip: pick a friendly display name anytime with /nick <name>."}},
         Activity::Low);
}

void App::set_flash(std::string_view text) {
    flash = safe::safe(text, safe::kFlashClusters);
    flash_ticks = 12;
}

std::optional<std::string> App::outgoing_text(std::string_view text) {
    std::string expanded;
    if (emoji && !ascii) {
        expanded = emoji::expand(text);
        text = expanded;
    }
    // One cluster more than may be sent, so that a longer text is refused
    // whole instead of being cut without a word.
    std::string cleaned = safe::safe(text, kMaxOutgoing + 1);
    if (pt_text::is_blank(cleaned))
        return std::nullopt;
    if (cleaned.size() > kMaxOutgoing ||
        pt_text::count_graphemes(cleaned, kMaxOutgoing + 1) > kMaxOutgoing) {
        say_here(NoticeLevel::Error, "Message is too long to send (keep it shorter).");
        return std::nullopt;
    }
    return cleaned;
}

void App::say(std::string_view text, bool action) {
    if (const auto peer = current_dm()) {
        send_dm(*peer, text, action);
        return;
    }
    const auto room = need_room();
    if (!room)
        return;
    if (!me) {
        say_here(NoticeLevel::Warn, "Still connecting - try again in a moment.");
        return;
    }
    // Too long is refused whole there, never cut.
    auto out = outgoing_text(text);
    if (!out)
        return;
    // The line itself is drawn from the node's echo (chat_event), which
    // comes at once and only for a line the node signed and sent.
    Buffer& b = buffers[current];
    b.scroll = 0;
    b.new_while_scrolled = 0;
    const bool sent = action ? send(api::Command::Action{*room, std::move(*out)})
                             : send(api::Command::Say{*room, std::move(*out)});
    if (!sent)
        say_here(NoticeLevel::Warn, "Not sent: the Plumtrove node has stopped.");
}

void App::scroll(ScrollDir dir) {
    const std::size_t page = std::max<std::size_t>(chat_height, 2) - 1;
    Buffer& b = buffers[current];
    if (dir == ScrollDir::Up) {
        b.scroll = b.scroll > std::numeric_limits<std::size_t>::max() - page
                       ? std::numeric_limits<std::size_t>::max()
                       : b.scroll + page;
        return;
    }
    b.scroll = b.scroll > page ? b.scroll - page : 0;
    if (b.scroll == 0)
        b.new_while_scrolled = 0;
}

void App::submit(std::string_view line) {
    const command::Parsed parsed = command::parse(line);
    if (const auto* chat = parsed.get<command::Parsed::Chat>()) {
        say(chat->text);
    } else if (const auto* c = parsed.get<command::Parsed::Command>()) {
        exec(c->cmd);
    } else if (const auto* err = parsed.get<command::Parsed::Error>()) {
        say_here(NoticeLevel::Error, err->error.message());
    }
}

bool App::send(Command cmd) {
    if (auto back = cmd_tx.send(std::move(cmd))) {
        // The node is gone; the command (and all it owns) is dropped here.
        PT_WARN(kTarget, "node command channel closed", {"command", api::name_of(*back)});
        return false;
    }
    return true;
}

void App::ring_bell(bool mention) {
    if (demo && ticks == 0)
        return;  // the demo's opening events do not ring
    if (bell == config::BellMode::Off || (bell == config::BellMode::Mentions && !mention))
        return;
    const auto now = clock.now();
    if (last_bell && now - *last_bell < std::chrono::seconds(3))
        return;
    last_bell = now;
    queue_action(TermAction::Bell{});
}

}  // namespace plumtrove::app
