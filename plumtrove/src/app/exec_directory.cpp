// Directory commands (/server, /publish, /unpublish, /forget, /list,
// /rooms), joining a room by its published name, and the name and server
// code checks they share.

#include <algorithm>

#include "app/app.hpp"
#include "app/panels.hpp"
#include "app/peer_names.hpp"
#include "dir.hpp"
#include "props.hpp"
#include "text/ascii_case.hpp"
#include "text/safe.hpp"
#include "text/str_cat.hpp"

namespace plumtrove::directory {

// The result is the problem, not the success: an empty optional means the name can be used, and a
// string holds the reason it cannot. /publish and join_by_name both place that reason inside a
// sentence of their own.
std::optional<std::string> check_name(std::string_view name) {
    const auto key = pt_proto::dir::name_key(name);
    if (key)
        return std::nullopt;
    const pt_proto::ProtoError& e = key.error();
    // The phrase alone reads as a reason; the display text adds a prefix.
    if (e.kind() == pt_proto::ProtoError::Kind::Invalid ||
        e.kind() == pt_proto::ProtoError::Kind::TooLarge)
        return std::string(e.phrase());
    return e.to_string();
}

// Tests only the outer form of a code: 6 to 2048 bytes beginning with the prefix in either case.
// "PTS1:x" passes with 6 bytes and "pts1:" fails with 5. What follows the prefix is not examined.
bool is_server_code(std::string_view text) {
    if (text.size() < 6 || text.size() > 2048)
        return false;
    // Byte 5 is the first one after the prefix and must not be a UTF-8 continuation byte, so the
    // cut below falls between two characters. The length test above has to come first, or this
    // byte might not exist.
    if ((static_cast<unsigned char>(text[5]) & 0xC0) == 0x80)
        return false;
    return ascii_lower(text.substr(0, 5)) == "pts1:";
}

}  // namespace plumtrove::directory

namespace plumtrove::app {

using C = command::Cmd;

namespace {

// Shown by the commands that cannot work without a server, when none is set and none is being
// checked.
constexpr std::string_view kNoServer =
    "No directory server is set. Ask whoever runs one for its code, then type /server pts1:... "
    "(invites work without one).";

std::string without_white_space(std::string_view text) {
    std::string out;
    // The view shrinks from the front on each pass, by a run of white space or by one copied byte,
    // until it is empty. join_by_name uses this so that a server code broken over several lines
    // becomes whole again.
    while (!text.empty()) {
        const std::string_view t = pt_text::trim_white_space_start(text);
        if (t.size() != text.size()) {
            text = t;
            continue;
        }
        out += text.front();
        text.remove_prefix(1);
    }
    return out;
}

}  // namespace

void App::run(const C::Server& c) {
    if (c.arg.is<command::ServerArg::Show>()) {
        show_server();
    } else if (c.arg.is<command::ServerArg::Off>()) {
        // There is nothing to forget only if the status has arrived, it names no server and no
        // check is running. Before the status arrives an empty dir.server proves nothing, so the
        // command is sent anyway.
        if (dir.status_known && !dir.server && !dir.check_pending) {
            say_here(NoticeLevel::Info,
                     "No directory server is set, so there is nothing to forget.");
            return;
        }
        // Cleared before sending, because the other directory commands treat a pending check as a
        // server being set.
        dir.check_pending = false;
        send(api::Command::SetServer{std::nullopt});
    } else if (const auto* set = c.arg.get<command::ServerArg::Set>()) {
        if (!directory::is_server_code(set->code)) {
            say_here(NoticeLevel::Error,
                     "That server code is too long - check that you copied only the code (it "
                     "starts with pts1:).");
            return;
        }
        // From here on /publish, /list, /rooms and joining by name act as if a server were set, so
        // the user need not wait for the check to end. The flag goes up before the command is
        // sent.
        dir.check_pending = true;
        say_here(NoticeLevel::Info, "Saving the server and checking that it answers...");
        send(api::Command::SetServer{set->code});
    }
}

void App::run(const C::Publish& c) {
    // Worked out first but tested last, so the user hears about a missing right or a bad name
    // before being asked to set up a server.
    const bool server_set = dir.server.has_value() || dir.check_pending;
    const auto room = need_room();
    if (!room)
        return;
    const auto it = rooms.find(*room);
    bool owns = false;
    std::string owner_hint;
    if (it != rooms.end()) {
        const api::RoomInfo& info = it->second;
        // Either sign of ownership is enough: the role held in the room, or the room's owner key
        // being the user's own. The second one needs me, which may still be unset.
        owns = my_room_role(*room).owner || (me && info.owner == me->key);
        // The hint names the owner if the member list has one; otherwise it stays empty and the
        // refusal ends after its first sentence.
        const auto row = std::find_if(info.members.begin(), info.members.end(),
                                      [](const api::PeerInfo& m) { return m.owner; });
        if (row != info.members.end())
            owner_hint = str::cat(" Ask ", display_name(info.members, *row),
                                  " if you want it findable by name.");
    }
    if (!owns) {
        say_here(NoticeLevel::Error, str::cat("Only the room's owner can publish it.", owner_hint));
        return;
    }
    // This cleaned form is only for messages. The name check and the command both use the name as
    // typed, so what was checked is exactly what is sent.
    const std::string shown = safe::safe(c.name, safe::kListedNameClusters);
    if (const auto problem = directory::check_name(c.name)) {
        say_here(NoticeLevel::Error,
                 str::cat("\"", shown, "\" can't be a room name: ", *problem,
                          ". Use 3 to 32 letters, digits, - or _ (emoji are fine)."));
        return;
    }
    if (!server_set) {
        say_here(NoticeLevel::Warn, kNoServer);
        return;
    }
    say_here(NoticeLevel::Info, str::cat("Publishing this room as \"", shown, "\"",
                                         c.listed ? " and listing it in /list" : "", "..."));
    send(api::Command::PublishRoom{*room, c.name, c.listed});
}

void App::run(const C::Unpublish&) {
    const auto room = need_room();
    if (!room)
        return;
    const api::PublishedInfo* pub = dir.published_for(*room);
    // The request goes out if the room is known to be published and also while the status is still
    // unknown, in which case the message uses a general phrase for the name. Only a known status
    // without an entry for this room leads to the answer below.
    if (pub || !dir.status_known) {
        const std::string what = pub ? str::cat("\"", pub->name, "\"") : "this room's name";
        say_here(NoticeLevel::Info, str::cat("Taking ", what, " off the directory..."));
        send(api::Command::UnpublishRoom{*room});
        return;
    }
    say_here(NoticeLevel::Info,
             "This room is not published, so there is nothing to take down. Rooms stay "
             "private unless you /publish them.");
}

void App::run(const C::Forget& c) {
    // The name is cleaned for display only; the command carries it as typed.
    say_here(NoticeLevel::Warn, str::cat("Forgetting who owns \"",
                                         safe::safe(c.name, safe::kListedNameClusters), "\"..."));
    send(api::Command::ForgetName{c.name});
}

void App::run(const C::List& c) {
    const bool server_set = dir.server.has_value() || dir.check_pending;
    if (!server_set) {
        say_here(NoticeLevel::Warn, kNoServer);
        return;
    }
    // /rooms sends the same ListRooms command with this flag set to true, so the flag is what
    // tells the two requests apart. It has to be settled before the command goes out.
    dir.want_overlay = false;
    send(api::Command::ListRooms{safe::safe(c.start, safe::kRoomNameClusters)});
}

// Opens the directory overlay straight away and asks for fresh rooms afterwards, so the user sees
// the panel at once, filled with the last results if they fit.
void App::run(const C::Rooms& c) {
    const bool server_set = dir.server.has_value() || dir.check_pending;
    if (!server_set) {
        say_here(NoticeLevel::Warn, kNoServer);
        return;
    }
    std::string start = safe::safe(c.start, safe::kRoomNameClusters);
    dir.want_overlay = true;
    panels::Overlay::Directory view;
    // Copied and not moved, because start is still compared below and then moved into the command
    // at the end.
    view.prefix = start;
    // The last results are reused only when they were for the same start of name, ignoring ASCII
    // case: results for "fr" also serve "Fr". For a different prefix the view begins empty, so no
    // unrelated rooms appear while loading.
    if (ascii_lower(dir.last_prefix) == ascii_lower(start)) {
        view.entries = dir.last_rooms;
        view.more = !view.entries.empty() && dir.more;
    }
    // Stays true even with reused entries, since those are older results and a new request
    // follows.
    view.loading = true;
    open_overlay(panels::Overlay{std::move(view)});
    send(api::Command::ListRooms{std::move(start)});
}

void App::show_server() {
    ensure_chat_buffer_for_output();
    // A server that is already set is shown even while another is being checked; the pending
    // notice appears only when there is none. Without either, the user learns that invites still
    // work.
    if (!dir.server) {
        if (dir.check_pending) {
            say_here(NoticeLevel::Info, "Checking the new server - ask again in a moment.");
            return;
        }
        say_here(NoticeLevel::Info, "No directory server is set.");
        text_here(
            "That is fine: invites (/invite) never need one. To let friends find rooms by "
            "name, ask whoever runs a directory for its code, then type /server pts1:...");
        return;
    }
    say_here(NoticeLevel::Info, str::cat("Directory server in use: ", *dir.server));
    for (const api::PublishedInfo& p : dir.published) {
        // A publication can outlast the user's place in the room, so the room may be absent from
        // the map and gets a general phrase instead of its name.
        const auto it = rooms.find(p.room);
        const std::string room =
            it != rooms.end() ? str::cat("#", it->second.name) : "a room you left";
        push(current,
             {LineKind::Text{
                 false,
                 safe::safe(
                     str::cat("  ", room, " is published as \"", p.name, "\" (",
                              p.listed ? "listed in /list" : "found only by its exact name", ")"),
                     safe::kLineClusters)}},
             Activity::Low);
    }
    text_here("Change it with /server pts1:..., forget it with /server off.");
}

// Handles /join text that is not an invite, either a name alone or a name with a server code after
// "@". "#friends@pts1:abc" splits into "friends" and "pts1:abc". Every refusal returns before
// anything is sent.
void App::join_by_name(std::string_view text) {
    const std::string_view t = pt_text::trim_white_space(text);
    std::string_view name_part = t;
    std::optional<std::string> server;
    if (const auto at = t.find('@'); at != std::string_view::npos) {
        name_part = t.substr(0, at);
        // The optional is filled as soon as there is an "@", even with nothing behind it. So
        // "friends@" fails the code check below and does not quietly fall back to the server
        // already set.
        server = without_white_space(t.substr(at + 1));
    }
    std::string_view name = pt_text::trim_white_space(name_part);
    // Room names are displayed with a leading "#", so it may be typed as well; any number of them
    // is dropped, and "##friends" becomes "friends".
    while (!name.empty() && name.front() == '#')
        name.remove_prefix(1);

    if (const auto problem = directory::check_name(name)) {
        say_here(
            NoticeLevel::Error,
            str::cat("That does not look like an invite (invites start with pt1:) or a room "
                     "name (",
                     *problem, "). Ask your friend for the invite line or the room's exact name."));
        return;
    }
    const std::string shown = safe::safe(name, safe::kListedNameClusters);
    std::string target;
    if (!server) {
        // Without a code in the text a server must be set or under check. The message offers both
        // ways on: choosing a server first, or adding the code to the name.
        if (!dir.server && !dir.check_pending) {
            say_here(NoticeLevel::Error,
                     str::cat("That does not look like an invite (invites start with pt1:). To "
                              "join \"",
                              shown,
                              "\" by its name, first choose a directory server with /server "
                              "pts1:... - or type /join ",
                              shown, "@pts1:..."));
            return;
        }
        target = std::string(name);
    } else {
        if (!directory::is_server_code(*server)) {
            say_here(NoticeLevel::Error,
                     str::cat("After the @ comes a server code that starts with pts1:, like /join ",
                              shown, "@pts1:..."));
            return;
        }
        // The name is used as typed here, not its display form, and the server code goes in
        // without white space.
        target = str::cat(name, "@", *server);
    }
    // Set only after all checks have passed, so a refused name leaves the flag as it was.
    follow_join = true;
    say_here(NoticeLevel::Info,
             str::cat("Looking for \"", shown,
                      "\" on the directory... the owner still has to let you in."));
    send(api::Command::JoinByName{std::move(target)});
}

}  // namespace plumtrove::app
