#pragma once

// What the transfer history's tests share, on the model's side (tests/app)
// and the screen's (tests/screen): history rows and an App with the history
// overlay open.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/misc_panels.hpp"
#include "app_testing.hpp"
#include "screen/screen_testing.hpp"

namespace plumtrove::test {

api::TransferLogEntry entry(std::string name, std::string nick, std::string result,
                            api::Direction dir = api::Direction::Download) {
    api::TransferLogEntry e;
    e.ts_ms = 1'700'000'000'000 - 3'600'000;
    e.direction = dir;
    e.nick = std::move(nick);
    e.name = std::move(name);
    e.size = 3'000'000;
    e.bytes = 3'000'000;
    e.secs = 2;
    e.result = std::move(result);
    e.room = "den";
    e.root16 = "00aa11bb22cc33dd";
    return e;
}

// An App with a room window current and the transfer history open on it.
struct History {
    PinnedTz tz;
    AppHarness h;
    History() {
        use_snapshot_theme(*h);
        h.set_me();
        h->switch_to(h.add_room(1, "den"));
        h->open_history();
        EXPECT_EQ(h.sent(), std::vector<api::Command>{api::Command::LoadTransferLog{500}});
    }
    misc_panels::HistoryView& v() {
        return *h->panels->overlay->as<panels::Overlay::History>()->view;
    }
};

}  // namespace plumtrove::test
