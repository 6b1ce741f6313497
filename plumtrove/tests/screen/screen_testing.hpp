#pragma once

// What the screen tests share: the snapshot theme, drawing an App into a
// buffer of a given size, a region as text with a row of style letters
// under each text row, and golden files in testdata/screens/ (rewritten
// with PT_UPDATE_GOLDEN=1).
//
// Style letters name the slot whose colour a cell has: n base, d dim,
// a accent, o own nick, m mention, k ok, w warn, e error, i info, 0-9 x y
// the twelve nick slots; upper case on the bar or selection background.

#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "buffer.hpp"
#include "screen/screen.hpp"
#include "terminal.hpp"

namespace plumtrove::test {

// Gives the App the snapshot theme's styles.
void use_snapshot_theme(app::App& app);

struct Drawn {
    pt_tui::Buffer buffer;
    std::optional<pt_tui::Position> cursor;
};
// A w x h frame drawn through screen::draw_into, after the base fill
// screen::draw makes; the App stores the frame's layout as after a real
// frame.
Drawn draw_app(app::App& app, std::uint16_t w, std::uint16_t h);
// A whole frame as the terminal loop draws it.
void draw_frame(app::App& app, pt_tui::Frame& frame);

// One region drawn alone, its layout then stored by the App.
void draw_overlay(app::App& app, ui::Painter& p, pt_tui::Rect area, const ui::Glyphs& g);
// The open overlay drawn alone into a w x h buffer of the base style, with
// the click targets of the last frame forgotten first.
pt_tui::Buffer draw_overlay_alone(app::App& app, std::uint16_t w, std::uint16_t h);
void draw_queue(app::App& app, ui::Painter& p, pt_tui::Rect area, const ui::Glyphs& g);
void draw_transfers(app::App& app, ui::Painter& p, pt_tui::Rect area, std::string_view ellipsis);

// The text of `area` (wide clusters once) with a style row under each row.
std::string snapshot(const pt_tui::Buffer& buf, pt_tui::Rect area, const app::ThemeStyles& st);
// Only the text rows, trailing blanks cut.
std::string text_of(const pt_tui::Buffer& buf, pt_tui::Rect area);

// Compares with testdata/screens/<name>.txt, or writes it when
// PT_UPDATE_GOLDEN=1.
void expect_golden(const std::string& name, const std::string& text);

// The screen row holding `needle` and its column; nothing when absent.
std::optional<std::pair<std::uint16_t, std::uint16_t>> find_text(const pt_tui::Buffer& buf,
                                                                 std::string_view needle);

// Bytes a frame wrote: valid UTF-8 holding only the drawing layer's own
// sequences (colours, moves, cursor, clear), no C0 or C1 controls.
void expect_only_own_sequences(const std::string& bytes);

// A buffer of w x h cells, each "#" reversed: what a region must leave alone.
pt_tui::Buffer sentinel(std::uint16_t w, std::uint16_t h);
// Every cell of the buffer outside `area` still holds the sentinel.
void expect_untouched_outside(const pt_tui::Buffer& buf, pt_tui::Rect area,
                              const std::string& what);

// A real terminal of a settable size writing into a string.
class CaptureSink final : public pt_tui::Sink {
  public:
    pt_base::Status write(std::string_view bytes) override {
        out.append(bytes);
        return {};
    }
    std::string take() { return std::exchange(out, {}); }
    std::string out;
};

struct SizedTerminal {
    CaptureSink sink;
    pt_tui::Size size{120, 40};
    pt_tui::Terminal term{sink, size, [this]() -> pt_base::Result<pt_tui::Size> { return size; }};
    void draw(app::App& a) {
        ASSERT_TRUE(term.draw([&](pt_tui::Frame& f) { draw_frame(a, f); }));
    }
};

}  // namespace plumtrove::test
