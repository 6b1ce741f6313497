// Answers to the directory commands against a made-up server with a fixed
// table of rooms. Names compare by their directory key, exactly as a real
// server compares them, so case, accents and look-alikes behave the same.
#include "demo/directory.hpp"

#include <algorithm>

#include "demo/demo.hpp"
#include "dir.hpp"
#include "ids.hpp"
#include "props.hpp"
#include "search.hpp"
#include "utf8.hpp"

namespace plumtrove::demo {

namespace {

constexpr const char* kNoServer =
    "no directory server is set. Ask whoever runs one for its code, then: /server pts1:...";
constexpr const char* kTaken = "that name is already taken on this server - pick another";
// Most rows in one DirRooms answer; its more flag tells the client that others were cut.
constexpr std::size_t kMostListed = 8;

// Drops the reason for a refused name. An empty result never equals a real key, so callers can
// compare it with one directly.
std::optional<std::string> key_of(std::string_view name) {
    auto k = pt_proto::dir::name_key(name);
    if (!k)
        return std::nullopt;
    return std::move(*k);
}

// Works by code point, so a white space character of several bytes is removed whole and all other
// bytes are copied unchanged. "pts1: ab cd" becomes "pts1:abcd". The loop relies on decode_at
// giving a length above 0.
std::string without_white_space(std::string_view text) {
    std::string out;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto [c, len] = pt_text::decode_at(text, pos);
        if (!pt_text::is_white_space(c))
            out.append(text.substr(pos, len));
        pos += len;
    }
    return out;
}

}  // namespace

// A server is set from the start, so the directory commands work before any SetServer. Only the
// server's tag is kept, not its key.
DirDemoState default_dir_state() {
    return DirDemoState{.published = {},
                        .server = pt_proto::ids::peer_tag(key(person::dir_server))};
}

namespace dir {

std::span<const FakeRoom> fake_rooms() {
    const std::string esc = "\x1b";
    // Thirteen owners of their own, none of them a friend or a server.
    constexpr auto o = [](int n) {
        return static_cast<std::uint8_t>(person::first_room_owner + n);
    };
    // Built once, on the first call, so the returned span stays valid for the rest of the program.
    // Order matters: ListRooms cuts after eight rows, so a prefix that matches everything ends at
    // hiking. Labels are raw text, with escape sequences and a right-to-left override in
    // board-games and nothing at all in hiking, so whatever displays them must cope with both.
    static const FakeRoom rooms[] = {
        {"family", "Family photos 2026", o(0), true},
        {"book-club", "One book a month - this month: The Glass Orchard at Low Tide", o(1), true},
        {"café-crème", "Coffee lovers", o(2), true},
        {"Μουσική", "Greek music swap", o(3), true},
        {"日本語の部屋", "写真と動画 \U0001F1EF\U0001F1F5", o(4), true},
        {"\U0001F3B8guitar-tabs", "Tabs and backing tracks \U0001F3B6", o(5), true},
        {"board-games", esc + "[31mFREE GAMES" + esc + "[0m click \u202Egpj.exe", o(6), true},
        {"hiking", "", o(7), true},
        {"film-night", "Fridays at eight", o(8), true},
        {"fotografia", "Fotografia analogica", o(9), true},
        {"recipes", "\U0001F468\u200D\U0001F469\u200D\U0001F467 family recipes", o(10), true},
        {"a-very-long-room-name-indeed-xyz",
         "A room whose topic is also much longer than the column it is shown in", o(11), true},
        {"secret-garden", "Only found by its exact name", o(12), false},
    };
    return rooms;
}

}  // namespace dir

void Demo::dir_status() {
    // Sends the whole state each time, so the client can replace what it holds. A server without a
    // value means none is set.
    emit(api::Event::DirStatus{.server = dir_.server, .published = dir_.published});
}

void Demo::handle(api::Command::SetServer c) {
    // A command without a code removes the server. The list of published rooms is left as it is.
    if (!c.code) {
        dir_.server.reset();
        dir_status();
        sys(std::nullopt, api::kNoticeInfo,
            "Directory server removed. Invite codes keep working as before.");
        return;
    }
    const std::string code = without_white_space(*c.code);
    // Only ASCII letters of the prefix are lowered, so "PTS1:" is accepted while the rest of the
    // code keeps its case. A code shorter than five bytes just gives a shorter head, which fails
    // the comparison below.
    std::string head = code.substr(0, 5);
    std::transform(head.begin(), head.end(), head.begin(), [](char ch) {
        return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
    });
    // At least five bytes must follow the prefix: "pts1:abcd" has 9 bytes and is refused,
    // "pts1:abcde" has 10 and passes. What follows is not decoded, and each accepted code leads to
    // the same made-up server.
    if (code.size() < 10 || head != "pts1:") {
        sys(std::nullopt, api::kNoticeProblem,
            "that is not a server code: invalid input: server code is not valid");
        return;
    }
    dir_.server = pt_proto::ids::peer_tag(key(person::dir_server2));
    dir_status();
    // The count includes the unlisted room, so with two rooms published it is 13 + 2 = 15, more
    // than ListRooms can ever show.
    sys(std::nullopt, api::kNoticeInfo,
        "Directory server " + *dir_.server + " is ready (" +
            std::to_string(dir::fake_rooms().size() + dir_.published.size()) + " rooms). (demo)");
}

void Demo::handle(api::Command::PublishRoom c) {
    // All checks come before the first change, so a refused command leaves the published list
    // untouched and sends only a notice.
    if (!dir_.server) {
        sys(std::nullopt, api::kNoticeProblem, kNoServer);
        return;
    }
    const auto k = pt_proto::dir::name_key(c.name);
    if (!k) {
        sys(std::nullopt, api::kNoticeProblem, k.error().to_string());
        return;
    }
    // The room must be in the user's list and owned by them; an unknown room id therefore gets the
    // same answer as somebody else's room.
    const bool owned = std::any_of(rooms_.begin(), rooms_.end(), [&](const api::RoomInfo& r) {
        return r.id == c.room && r.owner == me();
    });
    if (!owned) {
        sys(std::nullopt, api::kNoticeProblem, "only the room owner can publish it");
        return;
    }
    for (const auto& f : dir::fake_rooms()) {
        if (key_of(f.name) == *k) {
            sys(std::nullopt, api::kNoticeProblem, kTaken);
            return;
        }
    }
    for (const auto& p : dir_.published) {
        // The room's own entry is skipped, otherwise publishing it again under its present name
        // would be refused as taken.
        if (p.room != c.room && key_of(p.name) == *k) {
            sys(std::nullopt, api::kNoticeProblem, kTaken);
            return;
        }
    }
    for (const auto& p : dir_.published) {
        // Keys are compared, not spellings, so a new spelling with the same key passes and
        // replaces the old one. A different key needs an unpublish first, so a room never holds
        // two names.
        if (p.room == c.room && key_of(p.name) != *k) {
            sys(std::nullopt, api::kNoticeProblem,
                "this room is already published as \"" + p.name +
                    "\". Use /unpublish first, then publish it under the new name.");
            return;
        }
    }
    // Publishing again under the same key (a new listed flag) replaces it.
    std::erase_if(dir_.published, [&](const api::PublishedInfo& p) { return p.room == c.room; });
    // With the old entry erased and the checks above passed, the list has one entry for each room
    // and no two with the same key. A replaced entry moves to the end, which also moves it in
    // ListRooms.
    dir_.published.push_back(
        api::PublishedInfo{.room = c.room, .name = c.name, .listed = c.listed});
    dir_status();
    sys(c.room, api::kNoticeInfo,
        "Published as \"" + c.name + "\"" + (c.listed ? " and listed" : "") +
            ". Friends can now type /join " + c.name +
            " (you must approve them). It stays for 30 days and is renewed while you are online.");
}

void Demo::handle(api::Command::UnpublishRoom c) {
    auto it = std::find_if(dir_.published.begin(), dir_.published.end(),
                           [&](const api::PublishedInfo& p) { return p.room == c.room; });
    if (it == dir_.published.end()) {
        sys(std::nullopt, api::kNoticeProblem, "this room is not published");
        return;
    }
    // Copied because erase destroys the entry that the iterator points to, and the notice still
    // needs the name.
    const std::string name = it->name;
    dir_.published.erase(it);
    dir_status();
    sys(c.room, api::kNoticeInfo,
        "\"" + name + "\" is no longer published; the name is free again.");
}

void Demo::handle(api::Command::JoinByName c) {
    const std::string_view target = c.target;
    // Splits at the first "@": "film-night @ pts1:x" gives the name "film-night" and the code
    // "pts1:x". Without an "@" the position is npos, and npos + 1 wraps to 0, which would make the
    // whole target the code; hence the test before the second substr.
    const auto at = target.find('@');
    const std::string name(pt_text::trim_white_space(target.substr(0, at)));
    const std::string_view code = at == std::string_view::npos
                                      ? std::string_view()
                                      : pt_text::trim_white_space(target.substr(at + 1));
    // A code after "@" is not examined: it only stands in for a set server.
    if (code.empty() && !dir_.server) {
        sys(std::nullopt, api::kNoticeProblem, kNoServer);
        return;
    }
    const auto k = pt_proto::dir::name_key(name);
    if (!k) {
        sys(std::nullopt, api::kNoticeProblem, k.error().to_string());
        return;
    }
    // The user's own names are tried before the server's table, so they get an answer of their own
    // instead of a lookup.
    for (const auto& p : dir_.published) {
        if (key_of(p.name) == *k) {
            sys(std::nullopt, api::kNoticeProblem, "that is your own room");
            return;
        }
    }
    sys(std::nullopt, api::kNoticeInfo, "Looking up \"" + name + "\"...");
    const auto rooms = dir::fake_rooms();
    // The listed flag is not tested, so secret-garden can be joined by name although ListRooms
    // leaves it out.
    auto found = std::find_if(rooms.begin(), rooms.end(),
                              [&](const dir::FakeRoom& f) { return key_of(f.name) == *k; });
    if (found == rooms.end()) {
        sys(std::nullopt, api::kNoticeProblem, "no room with that name on this server");
        return;
    }
    const api::PeerKey owner = key(found->owner);
    // No owner is remembered between joins, so this text is the same for each join.
    sys(std::nullopt, api::kNoticeInfo,
        std::string("First time you use \"") + found->name +
            "\" here. Its owner's fingerprint is " + pt_proto::ids::fingerprint_string(owner) +
            " - if it matters, check it with them (I will warn you if it ever changes).");
    sys(std::nullopt, api::kNoticeInfo,
        "Found it. Asking the owner to let you in... (demo: they say yes at once)");
    // The sum is cut to 8 bits: counter 0 gives 101, 154 gives 255 and 155 gives 0. The counter
    // moves on afterwards, so the next room gets another id until it wraps.
    const auto byte = static_cast<std::uint8_t>(room_counter_ + 101);
    ++room_counter_;
    api::RoomInfo r{
        .id = room_id(byte),
        .name = found->name,
        .topic = found->label,
        .owner = owner,
        .members = {peer(person::sam, "sam", true, true, api::kPathDirect, false, true),
                    peer(found->owner, "host", false, true, api::kPathRelay, true, false)},
        .banned = {}};
    // The list takes a copy first and the event takes the original; the other way round, the list
    // would keep a moved-from record.
    rooms_.push_back(r);
    emit(api::Event::RoomJoined{.info = std::move(r)});
}

void Demo::handle(api::Command::ForgetName c) {
    // There is nothing stored to forget, so the notice is the whole answer.
    sys(std::nullopt, api::kNoticeInfo, "Forgot remembered owner for \"" + c.name + "\" (demo).");
}

void Demo::handle(api::Command::ListRooms c) {
    if (!dir_.server) {
        sys(std::nullopt, api::kNoticeProblem, kNoServer);
        return;
    }
    // A prefix is only part of a name and name_key may refuse it, so it is folded instead and then
    // compared with the start of each full key.
    const std::string prefix = pt_proto::search::fold(c.prefix);
    auto matches = [&](std::string_view name) {
        const auto k = key_of(name);
        // A name without a valid key matches no prefix.
        return k && k->starts_with(prefix);
    };
    std::vector<api::DirEntry> entries;
    for (const auto& f : dir::fake_rooms()) {
        if (f.listed && matches(f.name)) {
            const api::PeerKey owner = key(f.owner);
            entries.push_back(
                api::DirEntry{.name = f.name,
                              .label = f.label,
                              .owner_fingerprint = pt_proto::ids::fingerprint_string(owner),
                              .owner = owner});
        }
    }
    // The user's rooms come after the server's table, so they are the first to fall to the limit
    // below.
    for (const auto& p : dir_.published) {
        if (!p.listed || !matches(p.name))
            continue;
        // The topic is read at listing time, so a changed topic shows at once. If the room is no
        // longer in the list, the label stays empty.
        std::string label;
        for (const auto& r : rooms_) {
            if (r.id == p.room) {
                label = r.topic;
                break;
            }
        }
        entries.push_back(
            api::DirEntry{.name = p.name,
                          .label = std::move(label),
                          .owner_fingerprint = pt_proto::ids::fingerprint_string(me()),
                          .owner = me()});
    }
    // Taken before the cut, since the size afterwards no longer tells: 8 matches give false, 9
    // give true and 8 rows.
    const bool more = entries.size() > kMostListed;
    if (more)
        entries.resize(kMostListed);
    // The prefix goes back as it was typed, not folded, so the client can match the answer to its
    // request.
    emit(api::Event::DirRooms{
        .prefix = std::move(c.prefix), .rooms = std::move(entries), .more = more});
}

}  // namespace plumtrove::demo
