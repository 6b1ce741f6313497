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

#include "app/app.hpp"
#include "buffer.hpp"

namespace plumtrove::test {

// Gives the App the snapshot theme's styles.
void use_snapshot_theme(app::App& app);

struct Drawn {
    pt_tui::Buffer buffer;
    std::optional<pt_tui::Position> cursor;
};
// A w x h frame drawn through App::draw_into, after the base fill App::draw
// makes.
Drawn draw_app(app::App& app, std::uint16_t w, std::uint16_t h);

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

}  // namespace plumtrove::test
