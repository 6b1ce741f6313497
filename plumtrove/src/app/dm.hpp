#pragma once

// Private messages on the application side: the people who can be
// messaged, the remembered person behind each private window and the
// delivery mark of the user's own messages.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api.hpp"

namespace plumtrove::dm {

using PeerKey = pt_node::api::PeerKey;

// One person who can be or has been messaged.
struct Person {
    std::string nick = {};  // display-safe, at most 24 clusters
    std::string tag = {};   // the short id shown after "#", at most 12 clusters
    PeerKey key = {};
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
    bool operator==(const DmUi&) const = default;
};

// The delivery mark of one line showing an own private message.
struct Delivery {
    enum class State : std::uint8_t { Pending = 0, Delivered = 1, Failed = 2 };
    std::uint64_t number = 0;  // the node's message number
    State state = State::Pending;
    bool operator==(const Delivery&) const = default;
};

}  // namespace plumtrove::dm
