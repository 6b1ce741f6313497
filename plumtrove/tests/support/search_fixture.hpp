#pragma once

// What the search overlay's tests share, on the model's side (tests/app) and
// the screen's (tests/screen): an App with the search overlay open on a
// manual clock, and hits with their sources.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/search_panel.hpp"
#include "app_testing.hpp"
#include "screen/screen_testing.hpp"

namespace plumtrove::test {

// An App with a room window current and the search overlay open on it.
struct Search {
    AppHarness h;
    std::size_t room = 0;
    Search() {
        use_snapshot_theme(*h);
        h.set_me();
        room = h.add_room(1, "den", {member(2, "alice")});
        h->switch_to(room);
        h->open_search(std::nullopt);
        h.sent();
    }
    search_panel::SearchView& v() {
        return *h->panels->overlay->as<panels::Overlay::Search>()->view;
    }
    void later(std::chrono::milliseconds d) {
        h.clock.advance(d);
        h->poll_search(h.clock.now());
    }
};

inline api::HitSource source(std::string nick, bool online, bool verified,
                             std::uint32_t entry = 1) {
    api::HitSource s;
    s.nick = std::move(nick);
    s.share_name = "music";
    s.entries = {entry};
    s.online = online;
    s.verified = verified;
    return s;
}

inline api::SearchHit hit(std::string name, std::uint8_t hash,
                          std::vector<api::HitSource> sources = {}) {
    api::SearchHit out;
    out.name = name;
    out.path = {"share", name};
    if (hash != 0) {
        out.hash = api::ContentHash{};
        (*out.hash)[0] = hash;
    }
    out.size = 1000 * hash;
    out.sources = std::move(sources);
    return out;
}

}  // namespace plumtrove::test
