// Command execution: the dispatch of every parsed command, the room and chat
// commands, the first-steps guide and picking one member by name.

#include <algorithm>
#include <variant>

#include "app/app.hpp"
#include "app/panels.hpp"
#include "app/peer_names.hpp"
#include "names.hpp"
#include "props.hpp"
#include "tagged.hpp"
#include "text/ascii_case.hpp"
#include "text/safe.hpp"
#include "text/str_cat.hpp"
#include "utf8.hpp"

namespace plumtrove::app {

using C = command::Cmd;

namespace {

// An invite is at most this long, and needs something after "pt1:".
constexpr std::size_t kMinInvite = 8;
// Both bounds count bytes after the white space is gone and the prefix is written as "pt1:", and
// both ends are allowed.
constexpr std::size_t kMaxInvite = 4096;
// Used when /invite names no lifetime; 3600 seconds is one hour.
constexpr std::uint64_t kDefaultInviteSecs = 3600;
// A name typed into a refusal is read this far before cleaning.

// The text without any white space, so that a wrapped invite joins up.
std::string without_white_space(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    // Each pass either skips a whole run of white space or copies one byte, so i grows every time
    // and the loop ends. The trim helper decides what counts as white space, and a line break
    // inside "pt1:ab cd" simply disappears, giving "pt1:abcd".
    while (i < text.size()) {
        const std::string_view rest = text.substr(i);
        const std::string_view trimmed = pt_text::trim_white_space_start(rest);
        if (trimmed.size() != rest.size()) {
            i += rest.size() - trimmed.size();
            continue;
        }
        out += text[i];
        ++i;
    }
    return out;
}

// Whether byte i of the text starts a character (or is the end).
bool char_start(std::string_view text, std::size_t i) {
    // UTF-8 continuation bytes have the form 10xxxxxx, so the mask leaves 0x80 for them alone.
    // 0xA9 gives 0x80 and is refused, while "a" (0x61) gives 0x40 and counts as a start.
    return i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
}

}  // namespace

// The type held in the variant selects the run overload at compile time, so there is no table to
// keep in step. A new command type needs its own run overload or this visit does not build.
void App::exec(command::Cmd cmd) {
    std::visit([this](const auto& c) { run(c); }, cmd.value);
}

void App::run(const C::Help& c) {
    ensure_chat_buffer_for_output();
    std::optional<std::string_view> topic;
    if (c.topic)
        topic = *c.topic;
    for (const command::HelpLine& line : command::help_rows(topic))
        push(current,
             {LineKind::Text{false, safe::safe(line.text, safe::kLineClusters),
                             static_cast<std::uint16_t>(line.hang)}},
             Activity::Low);
}

void App::run(const C::Tips&) {
    ensure_chat_buffer_for_output();
    show_guide(current);
}

void App::run(const C::Create& c) {
    // The cleaned name is both the one tested and the one sent, so a name that cleaning reduces to
    // nothing but spaces is refused as well.
    std::string name = safe::safe(c.name, safe::kRoomNameClusters);
    if (pt_text::trim_white_space(name).empty()) {
        say_here(NoticeLevel::Error, "Give the room a name, like /create friends.");
        return;
    }
    // Raised only once the name has passed and before the command goes out, the same order as both
    // ways of joining.
    follow_join = true;
    send(api::Command::CreateRoom{std::move(name)});
}

// Decides between an invite and a room name. White space is removed only in the copy tested for
// the invite prefix; join_by_name receives the text as typed, so a name with a space inside is not
// silently joined into another name.
void App::run(const C::Join& c) {
    const std::string candidate = without_white_space(c.text);
    // The length test comes first because the next two tests look at byte 4 and the four bytes
    // before it. The prefix matches in either case, so "PT1:AbCd" is accepted and becomes
    // "pt1:AbCd"; the rest keeps its case, as only the prefix is rewritten.
    if (candidate.size() >= 4 && char_start(candidate, 4) &&
        ascii_lower(candidate.substr(0, 4)) == "pt1:") {
        std::string code = "pt1:" + candidate.substr(4);
        // "pt1:abc" is 7 bytes and refused, "pt1:abcd" is 8 and passes. Text with the invite
        // prefix ends here when its length is wrong and is never tried as a room name.
        if (code.size() < kMinInvite || code.size() > kMaxInvite) {
            say_here(NoticeLevel::Error,
                     "That does not look like an invite. Invites start with pt1: - "
                     "ask your friend to run /invite and paste the whole line here.");
            return;
        }
        follow_join = true;
        say_here(NoticeLevel::Info,
                 "Joining... if you are not let in right away the room owner may need "
                 "to approve you.");
        send(api::Command::JoinWithInvite{std::move(code)});
        return;
    }
    join_by_name(c.text);
}

void App::run(const C::Invite& c) {
    const auto room = need_room();
    if (!room)
        return;
    send(api::Command::CreateInvite{*room, c.lifetime_secs.value_or(kDefaultInviteSecs)});
}

void App::run(const C::Leave&) {
    // A private window is looked at first, so /leave there closes just that window and no
    // LeaveRoom is sent.
    if (const auto peer = current_dm()) {
        close_dm(*peer);
        return;
    }
    const auto room = need_room();
    if (room)
        send(api::Command::LeaveRoom{*room});
}

void App::run(const C::Close&) {
    // One call closes one thing: an open overlay first, and the private window below it only on
    // the next /close. A room is never left this way, the user is only pointed to /leave.
    if (panels->overlay) {
        drop_overlay();
    } else if (const auto peer = current_dm()) {
        close_dm(*peer);
    } else if (current_room()) {
        say_here(NoticeLevel::Info, "Use /leave to leave a room.");
    } else {
        say_here(NoticeLevel::Info, "Nothing to close here.");
    }
}

void App::run(const C::Names&) {
    const auto room = need_room();
    if (!room)
        return;
    // The current room can be absent from the map; the command then ends without output instead of
    // reading a missing entry.
    const auto it = rooms.find(*room);
    if (it == rooms.end())
        return;
    const api::RoomInfo& info = it->second;
    // Relies on display_names giving one name per member in the same order, because names[i] is
    // paired with members[i] below.
    const std::vector<std::string> names = display_names(info.members);
    std::string list;
    for (std::size_t i = 0; i < info.members.size(); ++i) {
        const api::PeerInfo& m = info.members[i];
        if (i > 0)
            list += ", ";
        // The owner mark wins over the admin mark, so a member who is both shows only "@". An
        // offline, verified admin called bo reads "%bo[v] (offline)" when ascii is set.
        list += m.owner ? "@" : m.admin ? "%" : "";
        list += names[i];
        if (m.verified)
            list += ascii ? "[v]" : "\u2713";
        if (!m.online)
            list += " (offline)";
    }
    say_here(NoticeLevel::Info,
             str::cat("People in #", info.name, " (", info.members.size(), "): ", list));
}

void App::run(const C::Topic& c) {
    const auto room = need_room();
    if (!room)
        return;
    // With a text the topic is cleaned and sent, and nothing is printed or stored here. Without
    // one the command only reads, and a room absent from the map gets the same answer as an empty
    // topic.
    if (c.text) {
        send(api::Command::SetTopic{*room, safe::safe(*c.text, safe::kSentenceClusters)});
        return;
    }
    const auto it = rooms.find(*room);
    if (it == rooms.end() || it->second.topic.empty())
        say_here(NoticeLevel::Info, "No topic is set. Set one with /topic <text>.");
    else
        say_here(NoticeLevel::Info, str::cat("Topic: ", it->second.topic));
}

void App::run(const C::Whois& c) {
    // A typed nick takes precedence over the person of the private window. When pick_peer finds no
    // single match it has already told the user, so nothing more is printed here.
    if (c.nick) {
        if (const auto who = pick_peer(*c.nick))
            send(api::Command::Whois{who->id});
    } else if (const auto peer = current_dm()) {
        send(api::Command::Whois{*peer});
    } else {
        say_here(NoticeLevel::Error,
                 "Who do you mean? Usage: /whois <nick> (or run /whois in a private "
                 "window).");
    }
}

void App::run(const C::Verify& c) {
    // Works in two steps: without the confirmation it only requests the person's details, and with
    // it the mark is sent. Every path that gets past the choice below has filled who, which the
    // later uses depend on.
    std::optional<api::PeerInfo> who;
    if (c.nick) {
        who = pick_peer(*c.nick);
        if (!who)
            return;
    } else if (const auto peer = current_dm()) {
        who = peer_info_or_dm(*peer);
    } else {
        say_here(NoticeLevel::Error, "Who do you want to verify? Usage: /verify <nick> [yes]");
        return;
    }
    if (!c.confirm) {
        send(api::Command::Whois{who->id});
        return;
    }
    send(api::Command::MarkVerified{who->id});
    say_here(NoticeLevel::Ok, str::cat("Marked ", who->nick, " as verified."));
}

void App::run(const C::Nick& c) {
    std::string nick = pt_proto::names::sanitize_nick(c.name);
    // The comparison shows whether cleaning changed what was typed. If it did, the user is told
    // the resulting name and why it differs; if not, a plain confirmation is enough.
    if (nick != c.name)
        say_here(NoticeLevel::Info,
                 str::cat("Using the name \"", nick, "\" (spaces and # are not allowed)."));
    else
        say_here(NoticeLevel::Ok, str::cat("Your name is now \"", nick, "\"."));
    // The local copy changes at once so that the title shows the new nick without waiting for an
    // answer. While me is unset only the command is sent. The string is copied here and moved away
    // in the last line, so that order matters.
    if (me) {
        me->nick = nick;
        refresh_title();
    }
    send(api::Command::SetNick{std::move(nick)});
}

void App::run(const C::Me& c) {
    say(c.text, true);
}

void App::run(const C::Say& c) {
    say(c.text);
}

void App::run(const C::Win& c) {
    // Windows are numbered from 1. With 3 buffers /win 3 switches to index 2 and /win 4 is
    // refused; 0 must be refused too, because subtracting 1 from it gives no valid index.
    if (c.n > buffers.size() || c.n == 0) {
        say_here(NoticeLevel::Error,
                 str::cat("There is no window ", c.n, ". You have ", buffers.size(), "."));
        return;
    }
    switch_to(static_cast<std::size_t>(c.n - 1));
}

void App::run(const C::Clear&) {
    // The transfers window is not emptied by this command; its finished rows have their own key.
    if (in_transfers_buffer()) {
        set_flash("Press c in the queue to clear finished downloads.");
        return;
    }
    // Copy mode and find are tied to a window by index. They end only if they belong to the window
    // being emptied, since the lines they work on are about to go; in another window they carry
    // on.
    if (copy_mode && copy_mode->window == current)
        copy_mode.reset();
    if (find && find->window == current)
        find.reset();
    Buffer& b = buffers[current];
    b.lines.clear();
    // The scroll position, the counter and both unread marks describe the lines just removed, so
    // they are reset together with them.
    b.scroll = 0;
    b.new_while_scrolled = 0;
    b.first_unread.reset();
    b.unread_mark.reset();
}

void App::run(const C::Transfers&) {
    switch_to(transfers_index());
}

void App::run(const C::Open&) {
    open_download_dir();
}

void App::run(const C::NetCheck&) {
    say_here(NoticeLevel::Info, "Checking network and peer paths...");
    send(api::Command::NetCheck{});
}

void App::run(const C::Quit&) {
    request_quit(false);
}

void App::run(const C::Send& c) {
    send_file(c.path);
}

void App::run(const C::Find& c) {
    if (c.text)
        open_find(std::string_view(*c.text));
    else
        open_find(std::nullopt);
}

void App::run(const C::Set& c) {
    set(c.key, c.value);
}

void App::run(const C::Theme& c) {
    if (c.name) {
        set_theme(*c.name);
        return;
    }
    open_theme_picker();
}

void App::run(const C::Status&) {
    show_status();
}

void App::show_guide(std::size_t w) {
    // The window is given by index, so one that no longer exists is ignored before push is
    // reached.
    if (w >= buffers.size())
        return;
    const auto text = [&](std::string_view t, bool dim) {
        push(w, {LineKind::Text{dim, safe::safe(t, safe::kLineClusters)}}, Activity::Low);
    };
    push(w, {LineKind::Notice{NoticeLevel::Info, "Getting started - three steps:"}}, Activity::Low);
    text("  1. Make a room for you and your friends:   /create friends", false);
    text("  2. Invite someone:                          /invite   (send them the line it prints)",
         false);
    text("  3. Got an invite from a friend?             paste the line here, or /join <line>",
         false);
    text("  Share files:  /share   (Space ticks a folder or file, Enter continues)", false);
    text("  Get files:    /files to browse what people share - Space to tick - Enter to download",
         false);
    text(
        "  Find files:   /search holiday photos (or Ctrl-S) looks through everything shared in "
        "the room",
        false);
    text(
        "Downloads wait in /queue and resume by themselves. /limit up 2MB or /limit down 10MB "
        "sets how much bandwidth to give.",
        true);
    text("Type /help for all commands, /tips to see this again. Alt-1..9 switches windows.", true);
}

// Resolves a typed name to one person among those the current window offers: the members in a
// room, or in a private window its peer followed by the other people from dm_people. An empty
// result means the caller should just stop, because a missing or ambiguous match is reported here.
std::optional<api::PeerInfo> App::pick_peer(std::string_view text) {
    std::vector<api::PeerInfo> candidates;
    if (const auto room = current_room()) {
        // A current room that is absent from the map leaves the candidates empty, and the search
        // then ends in the "Nobody called" message.
        if (const auto it = rooms.find(*room); it != rooms.end())
            candidates = it->second.members;
    } else if (const auto peer = current_dm()) {
        candidates.push_back(peer_info_or_dm(*peer));
        for (const dm::Person& p : dm_people()) {
            // The peer of the window can also appear in dm_people. Comparing ids keeps that person
            // from being listed twice, which could make a clear name look ambiguous.
            const bool known = std::any_of(candidates.begin(), candidates.end(),
                                           [&](const api::PeerInfo& c) { return c.id == p.key; });
            if (!known)
                candidates.push_back(peer_info_or_dm(p.key));
        }
    } else {
        // Called for its effect and not for its result, as there is neither a room nor a private
        // window at this point.
        need_room();
        return std::nullopt;
    }

    const ResolvedPeer found = resolve_peer(candidates, text);
    // The match refers to its member by pointer, so the person is copied into the return value
    // while candidates still exists.
    if (const auto* one = found.as<ResolvedPeer::One>())
        return *one->member;
    if (const auto* many = found.as<ResolvedPeer::Many>()) {
        std::string list;
        for (const api::PeerInfo* m : many->members) {
            if (!list.empty())
                list += ", ";
            // The tag is added because matching people may share a nick, and the nick alone would
            // not tell them apart.
            list += str::cat(m->nick, "#", m->tag);
        }
        say_here(NoticeLevel::Warn, str::cat("More than one person matches. Which one? ", list));
        return std::nullopt;
    }
    // What the user typed is echoed back, so it is cleaned and cut to nick length first.
    const std::string shown = safe::safe(text, pt_proto::names::kNickClusters);
    say_here(NoticeLevel::Error,
             str::cat("Nobody called \"", shown, "\" is in this room. Try /names."));
    return std::nullopt;
}

}  // namespace plumtrove::app
