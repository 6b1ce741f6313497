// Private messages: names and labels of people (module dm) and the App's
// private windows, people and sending.

#include "app/dm.hpp"

#include <unordered_map>

#include "app/app.hpp"
#include "app/panels.hpp"
#include "ids.hpp"
#include "props.hpp"
#include "search.hpp"
#include "text/safe.hpp"
#include "text/str_cat.hpp"
#include "transform.hpp"
#include "utf8.hpp"

namespace plumtrove::dm {

namespace {

// Turns peer keys into names a user can read and type, and runs the private windows on top of
// that. Names are compared through name_key, so labels, resolve and dm_label agree on who is a
// namesake and needs a "#tag". People come from the member lists in rooms, which are current, and
// from dm.people, which remembers whoever is behind a private window. Opening or closing a window
// changes dm.people first and then calls refresh_dm_titles, since one person more or less can
// change another's label.
constexpr std::size_t kNickChars = 1024;

// Per person, whether another person (another key) has the same name key.
std::vector<bool> shared_names(const std::vector<Person>& people) {
    // Comparing with the first key alone is enough: if a name belongs to two different keys, at
    // least one of them differs from the first. For keys A, B, A all named "bob", the entry holds
    // A, B sets shared, and all three get true. A, A stays false, as one person listed twice is no
    // namesake.
    struct Seen {
        PeerKey first;
        bool shared = false;
    };
    std::vector<std::string> keys;
    keys.reserve(people.size());
    std::unordered_map<std::string, Seen> by_name;
    for (const Person& p : people) {
        keys.push_back(name_key(p.nick));
        auto [it, fresh] = by_name.try_emplace(keys.back(), Seen{p.key});
        if (!fresh && it->second.first != p.key)
            it->second.shared = true;
    }
    std::vector<bool> out;
    out.reserve(people.size());
    // The keys were kept from the first loop so that no nick is folded twice; at() finds each of
    // them because that loop entered them all.
    for (const std::string& k : keys)
        out.push_back(by_name.at(k).shared);
    return out;
}

}  // namespace

std::string Person::full() const {
    return nick + "#" + tag;
}

std::optional<bool> DmUi::is_blocked(const PeerKey& key) const {
    // An unknown list gives nullopt rather than false, so the caller decides what it means;
    // send_dm takes it as not ignored.
    if (!blocked)
        return std::nullopt;
    for (const Person& p : *blocked)
        if (p.key == key)
            return true;
    return false;
}

std::string clean_nick(std::string_view nick) {
    // The cut to 1024 code points comes first to bound the cleaning of an overlong nick. The empty
    // check comes last, because cleaning can remove everything that was there.
    std::string out = safe::safe(pt_text::take_code_points(nick, kNickChars), safe::kNickClusters);
    return out.empty() ? std::string("anon") : out;
}

std::string name_key(std::string_view text) {
    std::string folded = pt_proto::search::fold(text);
    // Without the lower-case fallback, two different names that both fold to nothing would share
    // the empty key and pass for namesakes.
    return folded.empty() ? pt_text::to_lower(text) : folded;
}

bool same_name(std::string_view a, std::string_view b) {
    return name_key(a) == name_key(b);
}

std::string label_among(const std::vector<Person>& people, const Person& person) {
    const std::string key = name_key(person.nick);
    // The person's own entry is skipped by key, so being in the list does not make them their own
    // namesake.
    for (const Person& p : people)
        if (p.key != person.key && name_key(p.nick) == key)
            return person.full();
    return person.nick;
}

std::vector<std::string> labels(const std::vector<Person>& people) {
    const std::vector<bool> shared = shared_names(people);
    std::vector<std::string> out;
    out.reserve(people.size());
    for (std::size_t i = 0; i < people.size(); ++i)
        out.push_back(shared[i] ? people[i].full() : people[i].nick);
    return out;
}

// For "@Bob#AB" the name is "Bob" and the tag "ab": it finds a Bob whose tag starts with "ab", and
// also someone whose whole nick is "Bob#AB". The list should hold one entry per key, since the
// same person twice would come back as Many. Matches are copied, so the result does not depend on
// the list afterwards.
ResolvedPerson resolve(const std::vector<Person>& people, std::string_view text) {
    std::string_view t = pt_text::trim_white_space(text);
    while (!t.empty() && t.front() == '@')
        t.remove_prefix(1);
    if (t.empty())
        return {};
    std::string_view name = t;
    std::optional<std::string> tag;
    // The last "#" splits, so "a#b#cd" is the name "a#b" with the tag "cd". At position 0 no name
    // would be left, so "#x" stays whole. "bob#" gives the name "bob" without a tag, which accepts
    // a bob with any tag.
    if (const std::size_t hash = t.rfind('#'); hash != std::string_view::npos && hash > 0) {
        name = t.substr(0, hash);
        if (hash + 1 < t.size())
            tag = pt_text::to_lower(t.substr(hash + 1));
    }
    const std::string name_k = name_key(name);
    const std::string whole_k = tag ? name_key(t) : std::string();
    std::vector<Person> found;
    for (const Person& p : people) {
        const std::string k = name_key(p.nick);
        bool match = k == name_k && (!tag || pt_text::to_lower(p.tag).starts_with(*tag));
        if (!match && tag)
            match = k == whole_k;
        if (match)
            found.push_back(p);
    }
    // Empty braces mean None, the first alternative of the variant.
    if (found.empty())
        return {};
    if (found.size() == 1)
        return {ResolvedPerson::One{std::move(found.front())}};
    return {ResolvedPerson::Many{std::move(found)}};
}

}  // namespace plumtrove::dm

namespace plumtrove::app {

namespace {

constexpr std::size_t kReachableShown = 15;

// The index holds only until a window is inserted or removed; look it up again after that.
std::optional<std::size_t> private_window(const std::vector<Buffer>& buffers, const PeerKey& key) {
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        const auto* p = buffers[i].kind.as<BufferKind::Private>();
        if (p && p->peer == key)
            return i;
    }
    return std::nullopt;
}

}  // namespace

// Someone in several rooms appears once, with the nick and tag from the first room in map order.
// Offline members are included, since the online flag is not checked.
std::vector<dm::Person> App::dm_people() const {
    std::vector<dm::Person> out;
    std::set<PeerKey> seen;
    for (const auto& [id, room] : rooms) {
        for (const api::PeerInfo& m : room.members) {
            if (m.me || !seen.insert(m.id).second)
                continue;
            out.push_back({m.nick, m.tag, m.id});
        }
    }
    return out;
}

// Rooms are asked first, so a nick seen there beats the remembered one; dm.people answers for
// someone who no longer shares a room. The walk has the same order as in dm_people, so both give
// the same nick for a key.
std::optional<dm::Person> App::person_of(const PeerKey& key) const {
    for (const auto& [id, room] : rooms)
        for (const api::PeerInfo& m : room.members)
            if (!m.me && m.id == key)
                return dm::Person{m.nick, m.tag, m.id};
    if (auto it = dm.people.find(key); it != dm.people.end())
        return it->second;
    return std::nullopt;
}

std::string App::dm_label(const PeerKey& key) const {
    const auto person = person_of(key);
    if (!person)
        return pt_proto::ids::peer_tag(key);
    const std::string k = dm::name_key(person->nick);
    // Remembered people who are also in a room are left out of the second loop, because their
    // remembered nick may be old. If X was "bob" and is now "rob" in a room, X must not force a
    // tag on another bob.
    std::set<PeerKey> listed;
    for (const dm::Person& p : dm_people()) {
        listed.insert(p.key);
        if (p.key != key && dm::name_key(p.nick) == k)
            return person->full();
    }
    for (const auto& [pk, p] : dm.people)
        if (!listed.contains(pk) && pk != key && dm::name_key(p.nick) == k)
            return person->full();
    return person->nick;
}

void App::refresh_dm_titles() {
    if (dm.people.empty() && !std::any_of(buffers.begin(), buffers.end(), [](const Buffer& b) {
            return b.kind.is<BufferKind::Private>();
        }))
        return;  // nobody to name: the common case after a room event
    std::vector<dm::Person> candidates = dm_people();
    std::set<PeerKey> listed;
    for (const dm::Person& p : candidates)
        listed.insert(p.key);
    // Take over the current nick and tag while the person is still in a room, so that the window
    // keeps the latest name once they leave.
    for (auto& [key, remembered] : dm.people) {
        if (!listed.contains(key))
            continue;
        for (const dm::Person& p : candidates) {
            if (p.key == key) {
                remembered.nick = p.nick;
                remembered.tag = p.tag;
                break;
            }
        }
    }
    // Every window's label in one pass over the candidates: dm_label's rule.
    for (const auto& [key, remembered] : dm.people)
        if (!listed.contains(key))
            candidates.push_back(remembered);
    // Labels are made only when the list is complete, because a namesake added later would turn a
    // plain nick into "nick#tag". names[i] belongs to candidates[i], and the map below leads from
    // a key to that i.
    const std::vector<std::string> names = dm::labels(candidates);
    std::map<PeerKey, std::size_t> at;
    for (std::size_t i = 0; i < candidates.size(); ++i)
        at.try_emplace(candidates[i].key, i);
    for (Buffer& b : buffers) {
        const auto* p = b.kind.as<BufferKind::Private>();
        if (!p)
            continue;
        auto it = at.find(p->peer);
        // A peer found neither in a room nor in dm.people is titled by the tag of its key.
        b.name = "@" + (it == at.end() ? pt_proto::ids::peer_tag(p->peer) : names[it->second]);
    }
}

// Returns the index of the peer's window, reusing one that is already open. The key is copied out
// first because person is moved away on the next line.
std::size_t App::open_dm(dm::Person person, bool focus) {
    const PeerKey key = person.key;
    // Stored before anything is labelled, since dm_label can find someone outside the rooms only
    // here. It may also replace an older nick, which is why an existing window gets its titles
    // refreshed too.
    dm.people[key] = std::move(person);
    if (auto w = private_window(buffers, key)) {
        refresh_dm_titles();
        if (focus)
            switch_to(*w);
        return *w;
    }
    // The name "@" only holds the place until refresh_dm_titles sets the title, which happens
    // before any switch to the window.
    const std::size_t w = insert_window(Buffer{.name = "@", .kind = {BufferKind::Private{key}}});
    push(w,
         {LineKind::Text{true, safe::safe(str::cat("Private conversation with ", dm_label(key),
                                                   ". End-to-end encrypted and straight to them; "
                                                   "it arrives only while you are both online, "
                                                   "and nothing is stored."),
                                          safe::kLineClusters)}},
         Activity::Low);
    refresh_dm_titles();
    if (focus)
        switch_to(w);
    return w;
}

void App::close_dm(const PeerKey& key) {
    const auto w = private_window(buffers, key);
    if (!w)
        return;
    // Copied, because the buffer and its name go with remove_window and the closing notice still
    // needs the name.
    const std::string name = buffers[*w].name;
    // Once forgotten, this person counts as a namesake only while in a shared room, so the refresh
    // below can shorten another title from "@bob#tag" to "@bob".
    dm.people.erase(key);
    copy_mode.reset();
    find.reset();
    remove_window(*w);
    // The window before a closed current one becomes current (remove_window
    // moved the index); switching marks it read as any switch does.
    switch_to(current);
    refresh_dm_titles();
    push(0,
         {LineKind::Notice{NoticeLevel::Info, safe::safe(str::cat("Closed the private window with ",
                                                                  name, ". /query opens it again."),
                                                         safe::kLineClusters)}},
         Activity::Low);
}

std::optional<PeerKey> App::current_dm() const {
    if (const auto* p = buffers[current].kind.as<BufferKind::Private>())
        return p->peer;
    return std::nullopt;
}

// Each path that returns nullopt has already told the user why, so the caller need not add a
// message. The user's own name is tested only after the list gave no match, so someone else with
// the same nick can still be picked.
std::optional<dm::Person> App::pick(const std::vector<dm::Person>& people, std::string_view name,
                                    std::string_view command) {
    // This trimmed form serves the messages only; resolve gets the name as typed and strips it
    // itself.
    std::string_view bare = pt_text::trim_white_space(name);
    while (!bare.empty() && bare.front() == '@')
        bare.remove_prefix(1);
    const std::string shown = safe::safe(bare, 40);

    const dm::ResolvedPerson found = dm::resolve(people, name);
    if (const auto* one = found.as<dm::ResolvedPerson::One>())
        return one->person;
    if (const auto* many = found.as<dm::ResolvedPerson::Many>()) {
        std::string options;
        for (const dm::Person& p : many->people) {
            if (!options.empty())
                options += "  or  ";
            options += str::cat(command, " ", p.full());
        }
        say_here(NoticeLevel::Warn,
                 str::cat("More than one person is called ", many->people.front().nick,
                          ", so I did not guess. Which one? ", options,
                          " (the letters after # tell them apart; /whois shows more)"));
        return std::nullopt;
    }
    if (me) {
        // A list of one applies the same matching rules to the user, including the start of a tag.
        const std::vector<dm::Person> self{{me->nick, pt_proto::ids::peer_tag(me->key), me->key}};
        if (!dm::resolve(self, name).as<dm::ResolvedPerson::None>()) {
            say_here(NoticeLevel::Info,
                     "That is you. Private messages go to someone else in one of your rooms.");
            return std::nullopt;
        }
    }
    // Answered before the texts below, because they speak of shared rooms and those do not decide
    // who is on the ignore list.
    if (command == "/unignore") {
        say_here(NoticeLevel::Error,
                 str::cat("Nobody called \"", shown,
                          "\" is on your ignore list. /ignore alone lists it."));
        return std::nullopt;
    }
    if (people.empty()) {
        say_here(NoticeLevel::Error,
                 "You share no room with anyone yet, so there is nobody to message. Private "
                 "messages work only between people in the same room.");
        return std::nullopt;
    }
    const std::vector<std::string> names = dm::labels(people);
    std::string reach;
    // With 20 names, the first 15 are listed and ", and 5 more" follows; with exactly 15 there is
    // no such ending.
    for (std::size_t i = 0; i < names.size() && i < kReachableShown; ++i) {
        if (!reach.empty())
            reach += ", ";
        reach += names[i];
    }
    if (names.size() > kReachableShown)
        reach += str::cat(", and ", names.size() - kReachableShown, " more");
    say_here(NoticeLevel::Error, str::cat("Nobody called \"", shown,
                                          "\" shares a room with you. You can reach: ", reach,
                                          ". People you share no room with cannot be messaged."));
    return std::nullopt;
}

void App::send_dm(const PeerKey& key, std::string_view text, bool action) {
    if (!me) {
        say_here(NoticeLevel::Warn, "Still connecting - try again in a moment.");
        return;
    }
    auto out = outgoing_text(text);
    if (!out)
        return;
    const std::string label = dm_label(key);
    // Membership is enough here. The online flag is not looked at, so a message to an offline
    // member is still handed to the node.
    bool reachable = false;
    for (const auto& [id, room] : rooms) {
        for (const api::PeerInfo& m : room.members) {
            if (!m.me && m.id == key) {
                reachable = true;
                break;
            }
        }
        if (reachable)
            break;
    }
    if (!reachable) {
        say_here(NoticeLevel::Warn,
                 str::cat("You no longer share a room with ", label,
                          ", so a private message cannot reach them. Private messages work only "
                          "between people in the same room."));
        return;
    }
    // No line is pushed here. The text appears when the node reports it as an outgoing DmLine,
    // whose number dm_line needs for the delivery mark.
    send(api::Command::SendDm{key, std::move(*out),
                              action ? api::ChatKind::Action : api::ChatKind::Message});
    if (dm.is_blocked(key).value_or(false))
        text_here(str::cat("You are ignoring ", label,
                           ", so you will not see an answer. /unignore ", label, " to see it."));
}

std::vector<std::string> App::dm_completion(bool blocked) const {
    // Until the first block list has arrived, a request for ignored people falls back to the
    // people in the rooms.
    if (blocked && dm.blocked)
        return dm::labels(*dm.blocked);
    return dm::labels(dm_people());
}

std::optional<api::PeerInfo> App::peer_info_any(const PeerKey& key) const {
    // The same person can be online in one room's list and offline in another's. An online entry
    // is returned at once, otherwise the first one found. The break below leaves only the current
    // room's members, and the search goes on with the next room.
    std::optional<api::PeerInfo> first;
    for (const auto& [id, room] : rooms) {
        for (const api::PeerInfo& m : room.members) {
            if (m.me || m.id != key)
                continue;
            if (m.online)
                return m;
            if (!first)
                first = m;
            break;
        }
    }
    return first;
}

// Unlike the other lookups, this one accepts the user's own entry, because dm_line asks for the
// user's color as well. The remainder keeps the slot within 0 to 11: a color of 14 gives 2.
std::uint64_t App::nick_slot(const PeerKey& key) const {
    for (const auto& [id, room] : rooms)
        for (const api::PeerInfo& m : room.members)
            if (m.id == key)
                return m.color % 12;
    return pt_proto::ids::nick_color_slot(key, 12) % 12;
}

dm::Delivery* App::dm_state(std::size_t w, std::uint64_t number) {
    auto& lines = buffers[w].lines;
    // Searches from the newest line back. The result points into the window's lines, so use it
    // before pushing anything there.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (it->delivery && it->delivery->number == number)
            return &*it->delivery;
    return nullptr;
}

}  // namespace plumtrove::app
