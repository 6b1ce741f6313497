#pragma once

// What one drawn frame works out for the application: where things are for
// the mouse, how many rows the shown lists and the chat hold, the scroll
// offsets and selections clamped to what is shown, and where the cursor
// goes. The screen fills it while reading a const App; App::after_frame
// stores it. Fields left empty were not drawn this frame and keep their
// stored values.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "app/panels.hpp"
#include "buffer.hpp"
#include "terminal.hpp"

namespace plumtrove::app {

// The open overlay's selected item and first shown row, clamped.
struct ListPlace {
    std::size_t selection = 0;
    std::size_t scroll = 0;
};

struct FrameLayout {
    // Where the terminal cursor goes; none: hidden.
    std::optional<pt_tui::Position> cursor = {};
    panels::MouseHits hits = {};
    pt_tui::Rect window_list_area = {};  // width 0: not shown
    std::size_t window_list_top = 0;
    // The cursor of the text field an overlay edits (column, row).
    std::optional<std::pair<std::uint16_t, std::uint16_t>> edit_cursor = {};
    // The chat area (width, height), when the chat was drawn.
    std::optional<std::pair<std::size_t, std::size_t>> chat_size = {};
    // The current window's scroll offset, once its rows were laid out.
    std::optional<std::size_t> chat_scroll = {};
    std::optional<std::size_t> transfers_scroll = {};
    std::optional<std::size_t> queue_scroll = {};
    // List rows the open list overlay or the queue table showed.
    std::optional<std::size_t> page_rows = {};
    // The open overlay's selection and scroll offset (the tree keeps its
    // cursor and takes only the scroll offset; the limits overlay only the
    // selection).
    std::optional<ListPlace> overlay = {};
};

}  // namespace plumtrove::app
