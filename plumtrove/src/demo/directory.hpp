// The directory part of the demo world (module demo::dir): the set server, the user's published
// rooms, and the fixed table of made-up rooms the fake server lists.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "api/api.hpp"

namespace plumtrove::demo {

namespace api = pt_node::api;

struct DirDemoState {
    std::vector<api::PublishedInfo> published;  // in publishing order
    // The short id text of the set server; none when the user forgot it.
    std::optional<std::string> server;
};

// A fresh demo starts with the demo directory server already set.
DirDemoState default_dir_state();

namespace dir {

struct FakeRoom {
    const char* name;
    std::string label;
    std::uint8_t owner;  // person number
    bool listed;
};

// The thirteen rooms of the fake server, in listing order; the last is
// unlisted and found only by its exact name.
std::span<const FakeRoom> fake_rooms();

}  // namespace dir
}  // namespace plumtrove::demo
