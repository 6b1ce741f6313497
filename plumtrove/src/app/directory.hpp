#pragma once

// What the application knows about the room directory (App.dir).

#include <optional>
#include <string>
#include <vector>

#include "api.hpp"

namespace plumtrove::directory {

struct DirState {
    // The rooms this node published, names display-safe (at most 40).
    std::vector<pt_node::api::PublishedInfo> published = {};
    // The last listing received, cleaned.
    std::vector<pt_node::api::DirEntry> entries = {};
    std::string prefix = {};                 // of that listing, display-safe (32)
    std::optional<std::string> server = {};  // the server in use; none when unset
    bool status_known = false;               // a directory status has arrived
    bool server_pending = false;             // a /server change awaits confirmation
    bool more = false;                       // the last listing had more rooms
    bool open_on_results = false;            // the next listing goes to the overlay
    bool operator==(const DirState&) const = default;
};

}  // namespace plumtrove::directory
