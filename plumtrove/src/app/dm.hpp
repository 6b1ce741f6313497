#pragma once

// Private messages on the application side: the people who can be
// messaged, how a typed name finds one of them, the labels that keep
// namesakes apart, the remembered person behind each private window and the
// delivery mark of the user's own messages. The App operations on private
// windows (open_dm, close_dm, send_dm, pick, ...) are declared with App in
// app.hpp and defined in dm.cpp.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/api.hpp"

namespace plumtrove::dm {

using PeerKey = pt_node::api::PeerKey;

// One person who can be or has been messaged.
struct Person {
    std::string nick = {};  // display-safe, at most 24 clusters
    std::string tag = {};   // the short id shown after "#", at most 12 clusters
    PeerKey key = {};

    // "nick#tag".
    std::string full() const;
    bool operator==(const Person&) const = default;
};

// The private-message state (App.dm).
struct DmUi {
    // The ignored people; absent until the node reported its block list.
    std::optional<std::vector<Person>> blocked = {};
    // The person behind each private window, by key.
    std::map<PeerKey, Person> people = {};
    // The sender of the last incoming private message (/reply).
    std::optional<PeerKey> reply_to = {};

    // Whether the key is ignored; nothing while the block list is unknown.
    std::optional<bool> is_blocked(const PeerKey& key) const;

    bool operator==(const DmUi&) const = default;
};

// The delivery mark of one line showing an own private message.
struct Delivery {
    enum class State : std::uint8_t { Pending = 0, Delivered = 1, Failed = 2 };
    std::uint64_t number = 0;  // the node's message number
    State state = State::Pending;
    bool operator==(const Delivery&) const = default;
};

// What a typed name finds among people.
namespace resolved {
struct One {
    Person person;
};
struct Many {
    std::vector<Person> people;  // at least two, in list order
};
struct None {};
}  // namespace resolved
struct ResolvedPerson {
    using One = resolved::One;
    using Many = resolved::Many;
    using None = resolved::None;
    std::variant<None, One, Many> value;

    template <typename K>
    const K* as() const {
        return std::get_if<K>(&value);
    }
};

// The most blocked people kept from one report.
inline constexpr std::size_t kMaxBlocked = 1000;

// A nick as received: its first 1024 characters display-safe at 24
// clusters; "anon" when nothing is left.
std::string clean_nick(std::string_view nick);

// The name key: the search fold of the text, its lower case when the fold
// is empty. Two names are the same name when their keys are equal.
std::string name_key(std::string_view text);
bool same_name(std::string_view a, std::string_view b);

// "nick#tag" when another person of the list (another key) has the same
// name as the person, else the nick.
std::string label_among(const std::vector<Person>& people, const Person& person);
// label_among for every person of the list, in order; each nick is folded
// once.
std::vector<std::string> labels(const std::vector<Person>& people);

// The people a typed name designates: trimmed, leading "@" dropped; a "#"
// after the first character splits off the start of a tag (lower-cased).
// A person matches by name and tag start, or, when a tag was given, by its
// whole nick (nicks may hold "#"). No pass over nick prefixes.
ResolvedPerson resolve(const std::vector<Person>& people, std::string_view text);

}  // namespace plumtrove::dm
