// Around each drawn frame: what the screen reads is brought up to date
// before, and what it worked out is stored after.

#include "app/frame_layout.hpp"

#include <type_traits>
#include <variant>

#include "app/app.hpp"
#include "app/misc_panels.hpp"
#include "app/search_panel.hpp"
#include "app/tree.hpp"

namespace plumtrove::app {

namespace {

// The clamped place back into the overlay it was drawn from.
void place_overlay(panels::Overlay& ov, const ListPlace& at) {
    using panels::Overlay;
    // Each alternative gets its own branch at compile time because they keep their place in
    // different members. The last branch needs both selection and scroll directly in the
    // alternative, so a type without them does not compile until it has a branch of its own.
    std::visit(
        [&](auto& o) {
            using K = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<K, Overlay::Limits>) {
                o.selection = at.selection;
            } else if constexpr (std::is_same_v<K, Overlay::Tree>) {
                // An overlay whose view pointer is empty has nowhere to store a place and is
                // skipped.
                if (o.view)
                    o.view->tree.scroll = at.scroll;
            } else if constexpr (std::is_same_v<K, Overlay::Search> ||
                                 std::is_same_v<K, Overlay::History> ||
                                 std::is_same_v<K, Overlay::Log>) {
                if (o.view) {
                    o.view->selected = at.selection;
                    o.view->scroll = at.scroll;
                }
            } else if constexpr (std::is_same_v<K, Overlay::Dialog>) {
                // A dialog's selection is never out of range.
            } else {
                o.selection = at.selection;
                o.scroll = at.scroll;
            }
        },
        ov.value);
}

}  // namespace

void App::before_frame() {
    // after_frame indexes buffers with current without a test of its own, so the index is brought
    // back into range here first.
    if (current >= buffers.size())
        current = 0;
    if (!panels->overlay && in_transfers_buffer())
        panels->queue.ensure_rows();
}

void App::after_frame(FrameLayout frame) {
    // The hits and the window list are replaced on every frame, drawn or not, so the mouse never
    // meets areas left from an earlier frame.
    panels->hits = std::move(frame.hits);
    window_list_area = frame.window_list_area;
    window_list_top = frame.window_list_top;
    if (frame.chat_size) {
        chat_width = frame.chat_size->first;
        chat_height = frame.chat_size->second;
    }
    if (frame.chat_scroll) {
        Buffer& b = buffers[current];
        b.scroll = *frame.chat_scroll;
        // Offset 0 means not scrolled back. Clamping can reach it without a key press, so the
        // count is cleared here just as Ctrl-End clears it.
        if (b.scroll == 0)
            b.new_while_scrolled = 0;
    }
    if (frame.transfers_scroll)
        transfers_scroll = *frame.transfers_scroll;
    if (frame.queue_scroll)
        panels->queue.set_scroll(*frame.queue_scroll);
    if (frame.page_rows)
        panels->page_rows = *frame.page_rows;
    if (frame.overlay && panels->overlay)
        place_overlay(*panels->overlay, *frame.overlay);
}

}  // namespace plumtrove::app
