/*
 * Draws an App, or one region of it, into an in-memory buffer and reads the cells back as text
 * that tests can compare, search or check one by one. In each drawing helper the screen code makes
 * or fills a FrameLayout, which then goes to after_frame, so the App is left as it would be once
 * that drawing was shown. The whole-frame helpers also call before_frame first; the region helpers
 * do not. The checks at the end work on finished output: the bytes a terminal received, or a
 * buffer prefilled by sentinel.
 */
#include "screen_testing.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "app/frame_layout.hpp"
#include "config/theme.hpp"
#include "test_files.hpp"
#include "utf8.hpp"

namespace plumtrove::test {

namespace {

using pt_test::read_file;

}  // namespace

// The assert returns from this function only: when the theme does not parse, the App keeps its old
// styles and the calling test goes on.
void use_snapshot_theme(app::App& app) {
    const std::string text = read_file(std::string(PT_TESTDATA_DIR) + "/screen-theme.toml");
    auto read = theme::Theme::from_toml(text);
    ASSERT_TRUE(read) << read.error().message();
    app.theme = read->theme;
    app.depth = theme::ColorDepth::TrueColor;
    // Styles are worked out for app.depth, so the depth has to be set before this line.
    app.styles = read->theme.styles(app.depth);
}

Drawn draw_app(app::App& app, std::uint16_t w, std::uint16_t h) {
    Drawn d{pt_tui::Buffer(pt_tui::Rect{0, 0, w, h}), std::nullopt};
    // Cells that no region draws keep this fill, so they show the base style and not the buffer's
    // default one.
    d.buffer.set_style(d.buffer.area(), app.styles.base);
    ui::Painter p(d.buffer, app.ascii);
    app.before_frame();
    app::FrameLayout out = screen::draw_into(app, p, d.buffer.area());
    // The cursor is copied before the layout is moved into after_frame; read afterwards, it would
    // come from a moved-from object.
    d.cursor = out.cursor;
    app.after_frame(std::move(out));
    return d;
}

void draw_frame(app::App& app, pt_tui::Frame& frame) {
    app.before_frame();
    // The draw runs as the argument, so the order is before_frame, draw, after_frame, the same as
    // in draw_app.
    app.after_frame(screen::draw(app, frame));
}

void draw_overlay(app::App& app, ui::Painter& p, pt_tui::Rect area, const ui::Glyphs& g) {
    // The layout starts fresh and only this region fills it, so nothing of an earlier frame's
    // layout is passed on to after_frame.
    app::FrameLayout out;
    screen::draw_overlay(app, p, area, g, out);
    app.after_frame(std::move(out));
}

pt_tui::Buffer draw_overlay_alone(app::App& app, std::uint16_t w, std::uint16_t h) {
    pt_tui::Buffer buf(pt_tui::Rect{0, 0, w, h});
    buf.set_style(buf.area(), app.styles.base);
    ui::Painter p(buf, app.ascii);
    app.panels->hits = {};
    draw_overlay(app, p, buf.area(), ui::Glyphs::of(app.ascii));
    return buf;
}

void draw_queue(app::App& app, ui::Painter& p, pt_tui::Rect area, const ui::Glyphs& g) {
    app::FrameLayout out;
    screen::draw_queue(app, p, area, g, out);
    app.after_frame(std::move(out));
}

void draw_transfers(app::App& app, ui::Painter& p, pt_tui::Rect area, std::string_view ellipsis) {
    app::FrameLayout out;
    screen::draw_transfers(app, p, area, ellipsis, out);
    app.after_frame(std::move(out));
}

// Gives two lines for each row of the area: the symbols, then one style letter per column, both
// between bars. A wide cluster adds one symbol but two letters, so "界" in the base colour reads
// "|界|" above "|nn|" and the bars still line up on a terminal.
std::string snapshot(const pt_tui::Buffer& buf, pt_tui::Rect area, const app::ThemeStyles& st) {
    struct Slot {
        const pt_tui::Style* style;
        char letter;
    };
    // The first slot with the cell's foreground wins, so the order decides between slots that
    // share a colour. Base stands last, so any other slot with the same colour is named before it.
    // A slot without a foreground never matches.
    const Slot slots[] = {{&st.dim, 'd'},     {&st.accent, 'a'}, {&st.own_nick, 'o'},
                          {&st.mention, 'm'}, {&st.ok, 'k'},     {&st.warn, 'w'},
                          {&st.error, 'e'},   {&st.info, 'i'},   {&st.base, 'n'}};
    // One letter for each nick slot; the string and the limit of 12 in the loop below have to
    // change together.
    const char nick_letters[] = "0123456789xy";
    std::string out;
    for (std::uint16_t y = area.y; y < area.bottom(); ++y) {
        std::string text = "|", styles = "|";
        for (std::uint16_t x = area.x; x < area.right(); ++x) {
            const pt_tui::Cell* c = buf.get(x, y);
            if (!c)
                continue;
            // Stays '?' when no slot has the cell's colour, and doubles as the "not found yet"
            // mark that lets the nick loop run.
            char letter = '?';
            for (const auto& s : slots)
                if (s.style->fg && *s.style->fg == c->fg) {
                    letter = s.letter;
                    break;
                }
            for (std::size_t i = 0; i < 12 && letter == '?'; ++i)
                if (st.nick[i].fg && *st.nick[i].fg == c->fg)
                    letter = nick_letters[i];
            // Bar and selection backgrounds both give upper case, so 'd' becomes 'D' on either.
            // Digits and '?' have no upper case and look the same on any background.
            const bool raised = (st.bar.bg && c->bg == *st.bar.bg) ||
                                (st.selection.bg && c->bg == *st.selection.bg);
            if (raised && letter >= 'a' && letter <= 'z')
                letter = static_cast<char>(letter - 'a' + 'A');
            styles += letter;
            // A wide cluster's covered cells are shown only in the style row.
            if (x > area.x) {
                // A left neighbour of width 2 means this column is its second half. The area's
                // first column is not tested, so an area should not begin in the middle of a wide
                // cluster.
                const pt_tui::Cell* prev = buf.get(x - 1, y);
                if (prev && prev->width == 2)
                    continue;
            }
            text += c->symbol;
        }
        out += text + "|\n" + styles + "|\n";
    }
    return out;
}

// Cells are read without a null check, so the area must lie inside the buffer.
std::string text_of(const pt_tui::Buffer& buf, pt_tui::Rect area) {
    std::string out;
    for (std::uint16_t y = area.y; y < area.bottom(); ++y) {
        std::string row;
        for (std::uint16_t x = area.x; x < area.right(); ++x) {
            const pt_tui::Cell* c = buf.get(x, y);
            if (x > area.x && buf.get(x - 1, y)->width == 2)
                continue;
            row += c->symbol;
        }
        // Only the row's end is cut; the line break stays. Five blank rows therefore give five
        // line breaks, and row numbers still match the screen.
        while (!row.empty() && row.back() == ' ')
            row.pop_back();
        out += row + "\n";
    }
    return out;
}

void expect_golden(const std::string& name, const std::string& text) {
    const std::string path = std::string(PT_TESTDATA_DIR) + "/screens/" + name + ".txt";
    const char* update = std::getenv("PT_UPDATE_GOLDEN");
    // Only the exact value "1" rewrites the file. That path returns without comparing, so such a
    // run says nothing about whether the screen was right.
    if (update && std::string(update) == "1") {
        // Binary mode keeps line breaks as they are on every platform, and the temporary stream
        // closes at the end of the statement.
        std::ofstream(path, std::ios::binary) << text;
        return;
    }
    const std::string want = read_file(path);
    EXPECT_EQ(text, want) << "golden " << path
                          << " differs (PT_UPDATE_GOLDEN=1 rewrites it); got:\n"
                          << text;
}

// Returns the row first and the column second, the reverse of the x, y order that Buffer::get
// takes. Rows are searched one at a time from the top, so a needle wrapped over two rows is not
// found.
std::optional<std::pair<std::uint16_t, std::uint16_t>> find_text(const pt_tui::Buffer& buf,
                                                                 std::string_view needle) {
    const pt_tui::Rect a = buf.area();
    for (std::uint16_t y = a.y; y < a.bottom(); ++y) {
        std::string row;
        // Needed because find counts bytes. For "界a" it holds 0, 0, 0, 2: the wide character has
        // three bytes and two columns, so "a" at byte 3 is at column 2.
        std::vector<std::uint16_t> col_of;  // byte offset to column
        for (std::uint16_t x = a.x; x < a.right(); ++x) {
            const pt_tui::Cell* c = buf.get(x, y);
            if (x > a.x && buf.get(x - 1, y)->width == 2)
                continue;
            for (std::size_t i = 0; i < c->symbol.size(); ++i)
                col_of.push_back(x);
            row += c->symbol;
        }
        if (auto pos = row.find(needle); pos != std::string::npos)
            return std::make_pair(y, col_of[pos]);
    }
    return std::nullopt;
}

void expect_only_own_sequences(const std::string& bytes) {
    ASSERT_TRUE(pt_text::is_valid_utf8(bytes)) << "bytes that are not UTF-8 reached the terminal";
    // Moves must carry both numbers. The bare ESC[H in one of the hostile texts therefore fails,
    // although the ESC[2J before it looks like the drawing layer's own clear.
    static const std::regex own(R"(\x1b\[(?:[0-9;:]*m|[0-9]+;[0-9]+H|\?25[hl]|2J))");
    std::size_t pos = 0;
    while ((pos = bytes.find('\x1b', pos)) != std::string::npos) {
        std::smatch m;
        const std::string rest = bytes.substr(pos, 96);
        // match_continuous ties the match to the escape character itself. Without it, an allowed
        // sequence further along in the 96 bytes would excuse a foreign one here.
        ASSERT_TRUE(std::regex_search(rest, m, own, std::regex_constants::match_continuous))
            << "foreign sequence at " << pos << ": " << testing::PrintToString(rest);
        pos += m.length(0);
    }
    // Escape is exempt because the loop above has matched each one. C1 characters need their own
    // check: U+009B is valid UTF-8 as the bytes C2 9B, so the first assert lets it through.
    for (char32_t c : pt_text::code_points(bytes)) {
        EXPECT_FALSE(c >= 0x80 && c <= 0x9F) << "C1 character " << static_cast<std::uint32_t>(c);
        EXPECT_FALSE(c < 0x20 && c != 0x1b) << "control " << static_cast<std::uint32_t>(c);
    }
}

// The buffer must come from sentinel. Both symbol and modifiers are compared, since a region that
// only restyled a cell would leave its "#" in place. The first stray cell ends the check.
void expect_untouched_outside(const pt_tui::Buffer& buf, pt_tui::Rect area,
                              const std::string& what) {
    for (std::uint16_t y = 0; y < buf.area().height; ++y)
        for (std::uint16_t x = 0; x < buf.area().width; ++x) {
            if (area.contains(x, y))
                continue;
            const auto* c = buf.get(x, y);
            ASSERT_EQ(c->symbol, "#") << what << " wrote at " << x << "," << y;
            ASSERT_TRUE(c->mods == pt_tui::modifier::Reversed)
                << what << " styled " << x << "," << y;
        }
}

pt_tui::Buffer sentinel(std::uint16_t w, std::uint16_t h) {
    pt_tui::Buffer buf(pt_tui::Rect{0, 0, w, h});
    for (std::uint16_t y = 0; y < h; ++y)
        buf.set_string(0, y, std::string(w, '#'),
                       pt_tui::Style{}.add_modifier(pt_tui::modifier::Reversed));
    return buf;
}

}  // namespace plumtrove::test
