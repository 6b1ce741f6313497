#pragma once

// Names of room members as the application shows and compares them: the
// name key shared by every comparison of nicks, the display name that adds
// the tag only where two members share a name, the mention test of chat
// lines, and the cleaning of room snapshots before they are kept.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/api.hpp"

namespace plumtrove::app {

// The name key of a nick: its search fold, or its lower case when folding
// leaves nothing (the same key as dm::name_key).
std::string nick_fold(std::string_view text);

// The member's nick, or "nick#tag" when another member of the list (with
// another key) has the same name.
std::string display_name(const std::vector<pt_node::api::PeerInfo>& members,
                         const pt_node::api::PeerInfo& member);
// display_name of every member, in list order; each nick is folded once.
std::vector<std::string> display_names(const std::vector<pt_node::api::PeerInfo>& members);

// The mention test: the text holds the word (both lower-cased) with no
// letter, digit or "#" right before or after it; failing that, a white
// space separated piece of the text without "#" folds to parts of which one
// equals the folded word. An empty word never matches.
bool contains_word(std::string_view text, std::string_view word);

// A member as received, cleaned: the nick display-safe at 24 clusters
// ("anon" when empty), the tag at 12, the colour slot modulo 12.
pt_node::api::PeerInfo clean_peer(pt_node::api::PeerInfo member);

// A room snapshot as received, cleaned: the name display-safe at 32
// ("room" when empty), the topic at 200, every member through clean_peer,
// every ban's nick at 24 ("anon" when empty) and tag at 12.
pt_node::api::RoomInfo clean_room(pt_node::api::RoomInfo room);

// What a typed name finds among members.
struct ResolvedPeer {
    struct One {
        const pt_node::api::PeerInfo* member = nullptr;  // points into the list given
    };
    struct Many {
        std::vector<const pt_node::api::PeerInfo*> members = {};  // in list order
    };
    struct NotFound {};
    std::variant<One, Many, NotFound> value = NotFound{};

    template <typename K>
    const K* as() const {
        return std::get_if<K>(&value);
    }
};

// The members a typed text names: the trimmed text split at its first "#"
// into a name and a tag start (a text starting with "#" names nobody);
// first the members whose name key equals the name's (and whose tag starts
// with the tag start, ASCII case ignored; an empty one matches nobody),
// then, only without a tag, those whose name key starts with it.
ResolvedPeer resolve_peer(const std::vector<pt_node::api::PeerInfo>& members,
                          std::string_view text);

}  // namespace plumtrove::app
