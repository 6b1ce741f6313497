#pragma once

// What the dialog tests share, on the model's side (tests/app) and the
// screen's (tests/screen): share ids and a dialog of given buttons.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/panels.hpp"
#include "app_testing.hpp"

namespace plumtrove::test {

// Share id n: its first byte n, the rest zero.
inline api::ShareId share_id(std::uint8_t n) {
    api::ShareId id{};
    id[0] = n;
    return id;
}

// A dialog titled "T" of one line with these buttons and action.
inline panels::overlay::Dialog dialog_of(std::vector<std::string> buttons,
                                         panels::DialogAction action, std::size_t selected = 0) {
    panels::overlay::Dialog d;
    d.title = "T";
    d.lines = {{0, "line"}};
    d.buttons = std::move(buttons);
    d.action = std::move(action);
    d.selected = selected;
    return d;
}

}  // namespace plumtrove::test
