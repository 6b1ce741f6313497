// The main screen as drawn: goldens of each region, the layout's value
// cases, scrolling, and mouse clicks mapped through the last frame.

#include <gtest/gtest.h>

#include <ctime>

#include "app/line_rows.hpp"
#include "app/queue.hpp"
#include "app_testing.hpp"
#include "screen/ui.hpp"
#include "screen_testing.hpp"
#include "text/safe.hpp"

namespace plumtrove::test {
namespace {

using api::QueueState;
using app::Activity;
using app::LineKind;
using app::NoticeLevel;
using pt_tui::Buffer;
using pt_tui::Rect;

// Line times in the goldens read the same everywhere.
api::ShareId share_of(std::uint8_t n) {
    // Everything but the first byte is zero, so equal numbers give equal ids and different numbers
    // different ones. The cart, catalogue and queue samples rely on this to refer to the same
    // share.
    api::ShareId s{};
    s[0] = n;
    return s;
}

api::PeerInfo person(std::uint8_t n, std::string nick, bool online = true,
                     std::uint8_t path = api::kPathDirect) {
    // Starts from the harness's member and overrides its connection state; by default the person
    // is online over a direct path.
    api::PeerInfo p = member(n, std::move(nick));
    p.online = online;
    p.path = path;
    return p;
}

// The members are built in this order, so the time zone is pinned before the app exists and stays
// pinned until the app is gone. Drawing also writes back into the app (areas, hits, scroll), so
// tests draw first and then read that state or click.
struct Screen {
    PinnedTz tz;
    AppHarness h;
    Screen() { use_snapshot_theme(*h); }
    Drawn draw(std::uint16_t w, std::uint16_t hgt) { return draw_app(*h, w, hgt); }
};

// Checks the sizes at which parts of the screen come and go. 59x40 is one column short and 80x15
// one row short of the smallest usable screen, 60x16; neither may place a cursor.
TEST(Layout, TooSmall) {
    Screen s;
    s.h.set_me();
    for (auto [w, hg] : {std::pair<std::uint16_t, std::uint16_t>{59, 40}, {80, 15}}) {
        const Drawn d = s.draw(w, hg);
        EXPECT_FALSE(d.cursor);
        const std::string text = text_of(d.buffer, d.buffer.area());
        EXPECT_NE(text.find("Terminal too small"), std::string::npos);
        if (w == 59)
            expect_golden("too-small-59x40", snapshot(d.buffer, Rect{0, 0, 59, 3}, s.h->styles));
    }
    // The widths sit on both sides of the two thresholds: 60 and 69 show neither side list, 70 and
    // 99 the window list, and 100 the people list as well. The width doubles as the room number,
    // which fits in a byte and gives each pass its own room.
    for (std::uint16_t w : {60, 69, 70, 99, 100}) {
        const std::size_t room = s.h.add_room(static_cast<std::uint8_t>(w), "r");
        s.h->switch_to(room);
        const Drawn d = s.draw(w, 20);
        EXPECT_EQ(s.h->window_list_area.width > 0, w >= 70) << w;
        EXPECT_EQ(!s.h->panels->hits.people_area.empty(), w >= 100) << w;
        EXPECT_TRUE(d.cursor) << w;
    }
}

TEST(Layout, WindowListAt70) {
    Screen s;
    s.h.set_me();
    // Without colour, the activity levels set below have to show in the golden by other means.
    s.h->depth = theme::ColorDepth::NoColor;
    const auto a = s.h.add_room(1, "general", {person(1, "bob")});
    const auto b = s.h.add_room(2, "a-very-long-room-name-here");
    const auto c = s.h.add_private(3, "carol");
    s.h->buffers[a].activity = Activity::Medium;
    s.h->buffers[a].unread = 3;
    s.h->buffers[b].activity = Activity::High;
    s.h->buffers[c].activity = Activity::Low;
    s.h->join_requests[1] = app::JoinRequestEntry{.room = room_of(2), .nick = "eve"};
    s.h->switch_to(c);
    const Drawn d = s.draw(70, 16);
    // The list starts under the header, and its 13 rows are the 16 of the screen less the header,
    // status and input rows.
    EXPECT_EQ(s.h->window_list_area, (Rect{0, 1, 22, 13}));
    expect_golden("window-list-70", snapshot(d.buffer, Rect{0, 0, 22, 8}, s.h->styles));
}

// The list tries to put six rows above the current window, half of 13 rounded down, and then keeps
// the slice within the list. Of 50 windows, number 30 gives top 24; number 2 would give a negative
// top and gets 0; number 49 would give 43 but stops at 50 - 13 = 37, so no row is left blank. Five
// windows fit, so their top is 0.
TEST(Layout, WindowListSliceKeepsTheCurrentWindowNearTheMiddle) {
    struct Case {
        std::size_t windows, current, top;
    };
    // 16 rows of screen: 12 body rows... with the cart line 11; use 13 rows
    // of body at 16 + 1.
    for (const Case c :
         {Case{50, 30, 30 - 6}, Case{50, 2, 0}, Case{50, 49, 50 - 13}, Case{5, 4, 0}}) {
        Screen s;
        s.h.set_me();
        // Using the current count as the peer number gives each added window a different peer.
        while (s.h->buffers.size() < c.windows)
            s.h.add_private(static_cast<std::uint8_t>(s.h->buffers.size()), "p");
        s.h->switch_to(c.current);
        s.draw(80, 16);
        EXPECT_EQ(s.h->window_list_top, c.top) << c.windows << "/" << c.current;
        EXPECT_EQ(s.h->window_list_area.height, 13u);
    }
}

// Fills a room with one person for each look the list must tell apart: direct, relayed admin,
// offline, and verified with no known path. "Alice" and "alice" differ in case alone. The extra
// people are numbered from 10, clear of the first four.
void people_room(Screen& s, std::size_t extra) {
    s.h.set_me();
    std::vector<api::PeerInfo> ms = {person(1, "Alice"), person(2, "alice", true, api::kPathRelay),
                                     person(3, "zed", false), person(4, "Dave", true, 0)};
    ms[1].admin = true;
    ms[3].verified = true;
    for (std::size_t i = 0; i < extra; ++i)
        ms.push_back(person(static_cast<std::uint8_t>(10 + i), "m" + std::to_string(10 + i)));
    const auto w = s.h.add_room(1, "general", ms);
    // The own user stands at index 0, ahead of the people passed in, so this makes the own user
    // the owner and not Alice. HeaderTexts depends on the same order when it finds bob at index 1.
    s.h->rooms[room_of(1)].members[0].owner = true;
    api::ShareInfo sh;
    sh.id = share_of(1);
    sh.room = room_of(1);
    sh.from = key_of(4);
    sh.name = "music";
    // Listing this share from Dave is what gives the cart entry with share_of(1) an owner who is
    // online.
    s.h->panels->catalogue.list(sh);
    s.h->switch_to(w);
}

TEST(Layout, PeopleListAt100) {
    Screen s;
    people_room(s, 25);  // 30 members
    // The cart line leaves 12 body rows.
    s.h->panels->cart.shares.push_back(cart::CartShare{.name = "music",
                                                       .nick = "Dave",
                                                       .files = {{1, 1024}, {2, 2048}},
                                                       .entries = {1, 2},
                                                       .share = share_of(1)});
    s.h->panels->cart.shares.push_back(cart::CartShare{
        .name = "gone", .nick = "x", .files = {{1, 10}}, .entries = {1}, .share = share_of(9)});
    // The shares are pushed in directly, so the totals are set by hand and must agree with them: 2
    // + 1 files, and 1024 + 2048 + 10 = 3082 bytes, shown as 3.0 KiB.
    s.h->panels->cart.count = 3;
    s.h->panels->cart.bytes = 3082;
    const Drawn d = s.draw(100, 16);
    const std::string text = text_of(d.buffer, Rect{74, 1, 26, 12});
    // The own user, the four fixed people and 25 extras make 30: ten get a row and the other 20
    // are counted in the last one.
    EXPECT_NE(text.find(" +20 more"), std::string::npos) << text;
    EXPECT_EQ(s.h->panels->hits.people.size(), 10u);
    expect_golden("people-100", snapshot(d.buffer, Rect{74, 1, 26, 12}, s.h->styles));
    expect_golden("cart-line", snapshot(d.buffer, Rect{0, 13, 100, 1}, s.h->styles));
    // At 200 columns the cart line has room for its full hint. The share with share_of(9) was
    // never listed in the catalogue, unlike share_of(1), and it is the one counted as unavailable.
    const Drawn wide = s.draw(200, 16);
    EXPECT_NE(text_of(wide.buffer, Rect{0, 13, 200, 1})
                  .find("Cart: 3 files · 3.0 KiB — /download to start · /cart to review · /files "
                        "to add more · 1 unavailable (owner offline)"),
              std::string::npos)
        << text_of(wide.buffer, Rect{0, 13, 200, 1});
}

// Gives one sample of each line variant the chat rows have to draw. The order matters: the goldens
// follow it, and WidthsAndIndents takes the first two entries by index.
std::vector<app::Line> every_line_kind() {
    using app::Line;
    // Milliseconds, while the wall clock in the chat tests is set from seconds; both stand for the
    // same instant, which reads 22:13 in the pinned zone.
    const std::uint64_t t = 1'700'000'000'000;
    std::vector<Line> out;
    out.push_back(Line{
        {LineKind::Chat{false, false, 3, "bob", "hello there, how are you doing today my friend?"}},
        {},
        t});
    out.push_back(
        Line{{LineKind::Chat{false, true, 4, "averyveryverylongnick#ab12", "me: look"}}, {}, t});
    out.push_back(Line{{LineKind::Chat{true, false, 0, "me", "mine"}},
                       dm::Delivery{1, dm::Delivery::State::Pending},
                       t});
    out.push_back(Line{{LineKind::Chat{true, false, 0, "me", "sent"}},
                       dm::Delivery{2, dm::Delivery::State::Delivered},
                       t});
    out.push_back(Line{{LineKind::Chat{true, true, 0, "me", "failed"}},
                       dm::Delivery{3, dm::Delivery::State::Failed},
                       t});
    out.push_back(Line{{LineKind::Action{false, false, 5, "carol", "waves"}}, {}, t});
    // Covers the levels numbered 0 to 7 by casting; a level with a higher number would need a
    // larger bound to appear in the goldens.
    for (std::uint8_t lv = 0; lv < 8; ++lv)
        out.push_back(
            Line{{LineKind::Notice{static_cast<NoticeLevel>(lv), "level " + std::to_string(lv)}},
                 {},
                 t});
    out.push_back(Line{{LineKind::Text{true, "dim text"}}, {}, t});
    out.push_back(Line{{LineKind::Text{false, ""}}, {}, t});
    return out;
}

// Lays out and paints each sample line by itself. The buffer is exactly as high as the rows
// line_rows returned, so the snapshot shows how many rows a line takes, with nothing cut off and
// no padding below.
std::string rows_snapshot(app::App& app, std::size_t w) {
    std::string out;
    for (const auto& line : every_line_kind()) {
        const auto rows = app::line_rows(app, line, w);
        Buffer buf(
            Rect{0, 0, static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(rows.size())});
        buf.set_style(buf.area(), app.styles.base);
        ui::Painter p(buf, app.ascii);
        for (std::size_t r = 0; r < rows.size(); ++r)
            p.row(0, static_cast<std::uint16_t>(r), rows[r], w);
        out += snapshot(buf, buf.area(), app.styles);
    }
    return out;
}

TEST(ChatRows, GoldensAtTwentyAndEighty) {
    Screen s;
    expect_golden("chat-rows-20", rows_snapshot(*s.h, 20));
    expect_golden("chat-rows-80", rows_snapshot(*s.h, 80));
    // Set last because the flag stays on the app and would change the two goldens above.
    s.h->ascii = true;
    expect_golden("chat-rows-20-ascii", rows_snapshot(*s.h, 20));
}

// Reads the spans that line_rows returns without painting them. The first span of a continued row
// is its indent, and the third span of a first row is the nick.
TEST(ChatRows, WidthsAndIndents) {
    Screen s;
    const auto lines = every_line_kind();
    // W = 20: the nick is capped at 6, the text wraps at 8, rows after the
    // first start with 6 spaces.
    const auto r20 = app::line_rows(*s.h, lines[0], 20);
    // Must stop the test here, since the next check indexes the second row.
    ASSERT_GE(r20.size(), 2u);
    EXPECT_EQ(r20[1][0].text, std::string(6, ' '));
    // W = 80, a 3-column nick: P = 12, the second row starts with 12 spaces.
    app::Line long_line = lines[0];
    // The text is 50 + 1 + 49 = 100 columns and a row holds 80 - 12 = 68, so the one break falls
    // at the space and gives exactly two rows.
    std::get<LineKind::Chat>(long_line.kind.value).text =
        std::string(50, 'a') + " " + std::string(49, 'b');
    const auto r80 = app::line_rows(*s.h, long_line, 80);
    ASSERT_EQ(r80.size(), 2u);
    EXPECT_EQ(r80[1][0].text, std::string(12, ' '));
    // The bare nick has 21 columns and fits the cap of 24, so it comes back unchanged. With its
    // tag it would need 26.
    EXPECT_EQ(ui::cap_nick("averyveryverylongnick", 24, "…"), "averyveryverylongnick");
    // The cut falls in the name and keeps the tag: 18 letters, the ellipsis and the 5 columns of
    // "#ab12" make 24. In the narrow layout below the cap is 6, and the tag goes too: 5 letters
    // and the ellipsis.
    EXPECT_EQ(app::line_rows(*s.h, lines[1], 90)[0][2].text, "averyveryverylongn…#ab12");
    EXPECT_EQ(app::line_rows(*s.h, lines[1], 15)[0][2].text, "avery…");
}

// /help all at 80 columns: a description that wraps goes on under itself,
// not under the time stamp; too narrow for that, it wraps as any text.
TEST(ChatRows, HelpDescriptionsWrapUnderThemselves) {
    Screen s;
    s.h.set_me();
    s.h.type("/help all");
    s.h.key(pt_tui::Key::of(pt_tui::KeyCode::Enter));
    const app::Line* invite = nullptr;
    // Finds the help line for /invite among the window's lines. The pointer refers into the buffer
    // itself, so nothing may be pushed to this window while it is in use.
    for (const auto& line : s.h->buffers[s.h->current].lines)
        if (const auto* t = std::get_if<LineKind::Text>(&line.kind.value);
            t && t->text.starts_with("    /invite "))
            invite = &line;
    ASSERT_TRUE(invite);
    const std::string& text = std::get<LineKind::Text>(invite->kind.value).text;
    const std::size_t column = 6 + text.find("Make an invite");  // after the time stamp's room
    struct Case {
        std::size_t width;
        std::size_t indent;
    };
    // At 80 columns the continued rows start under the description. At 50 that would leave too
    // little room, so they start at 6, just past the time stamp.
    for (const Case c : {Case{80, column}, Case{50, 6}}) {
        SCOPED_TRACE(c.width);
        const auto rows = app::line_rows(*s.h, *invite, c.width);
        ASSERT_GE(rows.size(), 2u);
        std::string joined;
        for (std::size_t r = 0; r < rows.size(); ++r) {
            std::string row;
            for (const auto& span : rows[r])
                row += span.text;
            EXPECT_LE(safe::width(row), c.width) << row;
            if (r > 0) {
                EXPECT_EQ(row.find_first_not_of(' '), c.indent) << row;
                joined += ' ';
            }
            // Rebuilds the text by dropping each row's indent and putting one space back at each
            // break. Equality with the original then shows that wrapping removed the break spaces
            // and nothing else.
            joined += row.substr(r == 0 ? 6 : c.indent);
        }
        EXPECT_EQ(joined, text) << "nothing lost or added";
    }
}

TEST(Chat, PlaceholderScrollClampAndDividers) {
    Screen s;
    s.h.set_me();
    // The placeholder belongs to an empty window, so whatever setup wrote there has to go first.
    s.h->buffers[0].lines.clear();
    Drawn d = s.draw(80, 20);
    EXPECT_TRUE(find_text(d.buffer, "Type /help to get started."));

    // A day change between two lines inserts a date divider above the later.
    const auto w = s.h.add_room(1, "general");
    s.h->switch_to(w);
    s.h.wall->set(pt_log::TimePoint(std::chrono::seconds(1'700'000'000)));
    s.h->push(w, {LineKind::Text{false, "monday"}}, Activity::None);
    s.h.wall->set(pt_log::TimePoint(std::chrono::seconds(1'700'000'000 + 86'400)));
    s.h->push(w, {LineKind::Text{false, "tuesday"}}, Activity::None);
    // A time of 0 means the line has none. It is added straight to the buffer because push would
    // stamp it from the clock, and it must not cause another date divider.
    s.h->buffers[w].lines.push_back(app::Line{{LineKind::Text{false, "no time"}}, {}, 0});
    // The mark points at index 1, "tuesday", which is also the first line of the new day. Both
    // dividers therefore land in the same gap, and their order can be checked.
    s.h->buffers[w].unread_mark = 1;
    d = s.draw(80, 20);
    const std::string text = text_of(d.buffer, Rect{22, 1, 58, 17});
    EXPECT_NE(text.find("───── Nov 15 ─────"), std::string::npos)
        << "the year of the wall clock is left out:\n"
        << text;
    EXPECT_NE(text.find(" new "), std::string::npos);
    EXPECT_LT(text.find("Nov 15"), text.find(" new ")) << "the date above the new divider";

    // Scrolled past the top: clamped; back at the bottom the count resets.
    s.h->buffers[w].scroll = 1000;
    s.h->buffers[w].new_while_scrolled = 4;
    s.draw(80, 20);
    EXPECT_EQ(s.h->buffers[w].scroll, 0u) << "everything fits: nothing to scroll";
    EXPECT_EQ(s.h->buffers[w].new_while_scrolled, 0u);
}

// While the user is scrolled up, new rows at the bottom must raise the scroll by as many rows as
// they take on screen; adding one for each line would shift the view.
TEST(Chat, ALinePushedWhileScrolledLeavesTheTopRowInPlace) {
    Screen s;
    s.h.set_me();
    const auto w = s.h.add_room(1, "general");
    s.h->switch_to(w);
    // The padding runs from 0 to 90 characters in steps of 15, so some lines take one row and
    // others several. A mix-up of lines and rows would then move the top row.
    for (int i = 0; i < 60; ++i)
        s.h->push(
            w,
            {LineKind::Chat{false, false, 1, "bob",
                            "line " + std::to_string(i) + " " + std::string(i % 7 * 15, 'x')}},
            Activity::None);
    s.h->buffers[w].scroll = 25;
    Drawn before = s.draw(80, 20);
    const std::string top_before = text_of(before.buffer, Rect{22, 1, 58, 1});
    // A long line, wrapped over several rows, and a day change.
    s.h.wall->set(pt_log::TimePoint(std::chrono::seconds(1'700'000'000 + 86'400)));
    s.h->push(w, {LineKind::Chat{false, false, 1, "bob", std::string(300, 'y')}}, Activity::Medium);
    Drawn after = s.draw(80, 20);
    EXPECT_EQ(text_of(after.buffer, Rect{22, 1, 58, 1}), top_before);
    // The counter goes by lines: the 300 characters wrap over several rows and still count as one.
    EXPECT_EQ(s.h->buffers[w].new_while_scrolled, 1u);
}

TEST(Chat, CopyModeAnchorScrollsJustEnough) {
    Screen s;
    s.h.set_me();
    const auto w = s.h.add_room(1, "general");
    s.h->switch_to(w);
    for (int i = 0; i < 40; ++i)
        s.h->push(w, {LineKind::Text{false, "line " + std::to_string(i)}}, Activity::None);
    s.h->copy_mode = copy::CopyMode{.window = w, .cursor = 5};
    s.draw(80, 20);
    // 40 rows, 15 body rows (16 rows high minus header... 20 - 3 = 17).
    const std::size_t H = s.h->chat_height;
    EXPECT_EQ(s.h->buffers[w].scroll, 40 - 5 - H) << "line 5's row at the top";
    s.h->copy_mode->cursor = 38;
    s.draw(80, 20);
    EXPECT_EQ(s.h->buffers[w].scroll, 1u) << "line 38's row at the bottom";
}

// Turns on many of the status bar's parts at once and draws the bar by itself. A full draw would
// clamp the scroll to 0 in this nearly empty chat, and the count of new lines would go with it.
TEST(Status, FullAndNarrowBars) {
    Screen s;
    s.h.set_me("alice");
    const auto w =
        s.h.add_room(1, "general", {person(1, "bob"), person(2, "eve", true, api::kPathRelay)});
    s.h.add_room(2, "other", {person(1, "bob")});
    s.h->buffers[1].activity = Activity::High;
    s.h->buffers[2].activity = Activity::Low;
    s.h->switch_to(w);
    s.h->panels->down_bps = 1'000'000;
    s.h->panels->up_bps = 200'000;
    s.h->relay.relay_only_active = true;
    s.h->panels->queue.update(1, queue_entry(1, QueueState::Active{}, 2048));
    s.h->panels->share_progress = std::make_pair(3u, 10u);
    s.h->buffers[w].scroll = 2;
    s.h->buffers[w].new_while_scrolled = 3;
    for (std::uint16_t width : {200, 60, 20, 1}) {
        Buffer buf(Rect{0, 0, width, 1});
        ui::Painter p(buf, false);
        screen::draw_status(*s.h, p, buf.area(), ui::Glyphs::of(false));
        // The widths 20 and 1 have no golden; they are drawn to show that the bar copes with
        // almost no room.
        if (width >= 60)
            expect_golden("status-" + std::to_string(width),
                          snapshot(buf, buf.area(), s.h->styles));
    }
    // Set after the loop so that the goldens above do not contain the message.
    s.h->set_flash("A fairly long flash message that will not fit on a narrow bar");
    Buffer buf(Rect{0, 0, 50, 1});
    ui::Painter p(buf, false);
    screen::draw_status(*s.h, p, buf.area(), ui::Glyphs::of(false));
    expect_golden("status-flash-50", snapshot(buf, buf.area(), s.h->styles));
}

// At most four candidates are listed, starting one before the selected one and shifted back near
// the end so that four remain. For seven candidates, index 2 starts at b, while index 5 would
// start at e but is held to 7 - 4 = 3, which is d. The dots mark a side where something is left
// out.
TEST(Status, TabListWindows) {
    Screen s;
    s.h.set_me();
    struct Case {
        std::size_t count, index;
        std::string want;
    };
    const Case cases[] = {
        {7, 0, "[Tab 1/7: a  b  c  d ...]"}, {7, 2, "[Tab 3/7: ... b  c  d  e ...]"},
        {7, 5, "[Tab 6/7: ... d  e  f  g]"}, {7, 6, "[Tab 7/7: ... d  e  f  g]"},
        {4, 3, "[Tab 4/4: a  b  c  d]"},
    };
    for (const auto& c : cases) {
        s.h->input.clear();
        std::vector<std::string> cands;
        for (std::size_t i = 0; i < c.count; ++i)
            cands.push_back(std::string(1, static_cast<char>('a' + i)));
        s.h->input.start_completion(0, cands);
        // Starting a completion selects the first candidate, and every cycle step moves on by one,
        // so index steps lead to the wanted one.
        for (std::size_t i = 0; i < c.index; ++i)
            s.h->input.cycle(false);
        Buffer buf(Rect{0, 0, 120, 1});
        ui::Painter p(buf, false);
        screen::draw_status(*s.h, p, buf.area(), ui::Glyphs::of(false));
        EXPECT_NE(buf.row_text(0).find(c.want), std::string::npos) << buf.row_text(0);
    }
}

// Narrowing the bar removes parts in a fixed order instead of cutting them all. By 50 columns the
// connection counts are gone, by 30 the relay-only mark and the speed, and by 14 the time. The
// nick and the window name remain on the left and are simply cut at the edge.
TEST(Status, DroppingOrder) {
    Screen s;
    s.h.set_me("al");
    s.h.add_room(1, "r", {person(1, "bob")});
    s.h->panels->down_bps = 1000;
    s.h->relay.relay_only_active = true;
    struct Case {
        std::uint16_t width;
        std::vector<std::string> present, absent;
    };
    const Case cases[] = {
        {80, {"[direct 1 / relay 0]", "[relay-only]", "[▼1KB/s]", "[22:13]"}, {}},
        {50, {"[relay-only]", "[1:(status)]"}, {"[direct"}},
        {30, {"[al]", "[1:(status)]"}, {"[relay-only]", "[▼1"}},
        // Past the right parts the time goes; the last two left parts stay.
        {14, {"[al] [1:(stat"}, {"[22:13]"}},
        {5, {"[al]"}, {}},
    };
    for (const auto& c : cases) {
        Buffer buf(Rect{0, 0, c.width, 1});
        ui::Painter p(buf, false);
        screen::draw_status(*s.h, p, buf.area(), ui::Glyphs::of(false));
        const std::string row = buf.row_text(0);
        for (const auto& want : c.present)
            EXPECT_NE(row.find(want), std::string::npos) << c.width << ": " << row;
        for (const auto& not_want : c.absent)
            EXPECT_EQ(row.find(not_want), std::string::npos) << c.width << ": " << row;
    }
}

TEST(Transfers, TablesAt40And100) {
    Screen s;
    // The ids have two and six digits so that the goldens show how the id column copes with
    // different lengths. Both sizes below are 30 percent done, 300,000 of 1,000,000 and 30 of 100.
    s.h->transfers[12] = transfer(12, api::Direction::Download, api::TransferState::Failed{"x"});
    auto active = transfer(40, api::Direction::Upload, api::TransferState::Active{}, 5000);
    active.size = 1'000'000;
    active.done = 300'000;
    active.path_kind = api::kPathRelay;
    s.h->transfers[40] = active;
    auto paused = transfer(123456, api::Direction::Download, api::TransferState::Paused{});
    paused.size = 100;
    paused.done = 30;
    s.h->transfers[123456] = paused;
    for (std::uint16_t w : {40, 100}) {
        Buffer buf(Rect{0, 0, w, 5});
        buf.set_style(buf.area(), s.h->styles.base);
        ui::Painter p(buf, false);
        draw_transfers(*s.h, p, buf.area(), "…");
        expect_golden("transfers-" + std::to_string(w), snapshot(buf, buf.area(), s.h->styles));
    }
    // Scrolled past the end: the last rows that fill it.
    s.h->transfers_scroll = 50;
    Buffer buf(Rect{0, 0, 100, 3});
    ui::Painter p(buf, false);
    draw_transfers(*s.h, p, buf.area(), "…");
    EXPECT_EQ(s.h->transfers_scroll, 1u);
}

TEST(Transfers, EmptyWindowShowsTheBrowseHintAndHints) {
    Screen s;
    s.h.set_me();
    s.h->switch_to(s.h->transfers_index());
    // 60 columns is below the 70 at which the window list appears, so the body starts at column 0.
    const Drawn d = s.draw(60, 16);  // a body of 13 rows
    const std::string text = text_of(d.buffer, Rect{0, 1, 60, 13});
    EXPECT_NE(text.find("No transfers yet."), std::string::npos);
    const auto hint = find_text(d.buffer, "Browse what people share");
    ASSERT_TRUE(hint);
    EXPECT_EQ(hint->first, 4u) << "the body's fourth row";
    EXPECT_TRUE(find_text(d.buffer, "/files browse"));
    EXPECT_EQ(s.h->panels->page_rows, 12u);
}

// Builds a queue that has a group of three files from one share, one active and two waiting, then
// a failed file and a waiting one from shares of their own. Ids run from 1 to 5, and the mouse
// test counts on file 4 being the failed one.
std::vector<api::QueueEntry> sample_queue() {
    std::vector<api::QueueEntry> es;
    for (std::uint64_t i = 1; i <= 3; ++i) {
        auto e = queue_entry(
            i, i == 1 ? QueueState{QueueState::Active{}} : QueueState{QueueState::Waiting{}},
            i == 1 ? 4096 : 0);
        e.share = share_of(1);
        e.share_name = "holiday photos";
        e.position = i;
        e.size = 1 << 20;
        // The active file has 2^18 of 2^20 bytes, a quarter.
        e.done = i == 1 ? 1 << 18 : 0;
        e.path_kind = api::kPathRelay;
        es.push_back(e);
    }
    // No position is set here, unlike for the others, and the table lists this entry ahead of the
    // group.
    auto f = queue_entry(4, QueueState::Failed{"connection lost"});
    f.share = share_of(2);
    f.from_nick = "dave";
    es.push_back(f);
    auto w = queue_entry(5, QueueState::Waiting{});
    w.share = share_of(3);
    // The place in the sender's line is separate from the position in the own queue; it is what
    // the table shows as "queued by sender: #2".
    w.line_place = 2;
    w.position = 9;
    es.push_back(w);
    return es;
}

TEST(QueueTable, At110WithGroupDetailAndFocus) {
    Screen s;
    s.h.set_me();
    queue::QueueMap m;
    for (auto& e : sample_queue())
        m.emplace(e.id, e);
    s.h->panels->queue.replace(m);
    s.h->switch_to(s.h->transfers_index());
    s.h->panels->focus = true;
    s.h->panels->queue.ensure_rows();
    Buffer buf(Rect{0, 0, 110, 12});
    buf.set_style(buf.area(), s.h->styles.base);
    ui::Painter p(buf, false);
    draw_queue(*s.h, p, buf.area(), ui::Glyphs::of(false));
    expect_golden("queue-110", snapshot(buf, buf.area(), s.h->styles));
    // Row 0 is the summary, row 1 the titles and row 2 the failed file, which puts the group's
    // heading in row 3.
    EXPECT_NE(buf.row_text(3).find("▾ holiday photos (sharer)"), std::string::npos)
        << "after the failed entry, which is first in the queue";
    EXPECT_NE(text_of(buf, buf.area()).find("queued by sender: #2"), std::string::npos);
}

// Checks which columns and rows survive in small areas. The number column is there at 56 but not
// at 40, From needs 80 columns and Progress 110.
TEST(QueueTable, ColumnSetsAndHeights) {
    Screen s;
    s.h.set_me();
    queue::QueueMap m;
    for (auto& e : sample_queue())
        m.emplace(e.id, e);
    s.h->panels->queue.replace(m);
    s.h->panels->queue.ensure_rows();
    struct Case {
        std::uint16_t w;
        std::string titles;
    };
    const Case cases[] = {
        {39, " File     %     State"}, {40, " File      %     State"}, {56, " #     File"},
        {109, " #     File"},          {110, " #     File"},
    };
    for (const auto& c : cases) {
        Buffer buf(Rect{0, 0, c.w, 8});
        ui::Painter p(buf, false);
        draw_queue(*s.h, p, buf.area(), ui::Glyphs::of(false));
        const std::string titles = buf.row_text(1);
        // Searching backwards from position 0 can match at the start alone, so this is a test for
        // a prefix.
        EXPECT_EQ(titles.rfind(c.titles, 0), 0u) << c.w << ": " << titles;
        EXPECT_EQ(titles.find("Progress") != std::string::npos, c.w >= 110) << c.w;
        EXPECT_EQ(titles.find("From") != std::string::npos, c.w >= 80) << c.w;
    }
    struct Height {
        std::uint16_t h;
        std::size_t v;
        bool detail;
    };
    // Three rows always go to the frame of the table, and the detail line takes one more from a
    // height of 8 on. Heights 7 and 8 therefore both leave 4 rows for entries: 7 - 3 and 8 - 3 -
    // 1. A height of 3 leaves none.
    for (const Height c : {Height{7, 4, false}, Height{8, 4, true}, Height{3, 0, false}}) {
        Buffer buf(Rect{0, 0, 80, c.h});
        ui::Painter p(buf, false);
        draw_queue(*s.h, p, buf.area(), ui::Glyphs::of(false));
        EXPECT_EQ(s.h->panels->page_rows, c.v) << c.h;
        if (c.h >= 2)
            EXPECT_EQ(buf.row_text(c.h - 2).find("Failed: connection lost") != std::string::npos,
                      c.detail)
                << c.h;
    }
}

// A failure reason longer than the detail line wraps under it, whole, and
// the table gives up the rows it takes; past half the table it is cut.
TEST(QueueTable, AFailedRowShowsItsWholeReason) {
    const std::string reason =
        "the sender changed or moved the file after offering it — ask them to share it again";
    struct Case {
        std::uint16_t h;
        std::string message;
        std::size_t lines;
        bool whole;
    };
    // In 12 rows the reason needs two detail lines and is shown whole, which leaves 12 - 3 - 2 = 7
    // for entries. In 8 rows there are 5 to share, so the tripled reason is held to two lines,
    // half of 5 rounded down, and ends in an ellipsis.
    const Case cases[] = {
        {12, reason, 2, true},
        {8, reason + "; " + reason + "; " + reason, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.h);
        Screen s;
        s.h.set_me();
        auto e = queue_entry(1, QueueState::Failed{c.message});
        e.path = {"holiday", "a-rather-long-file-name-from-the-trip.jpg"};
        s.h->panels->queue.replace(queue::QueueMap{{1, e}});
        s.h->panels->queue.ensure_rows();
        Buffer buf(Rect{0, 0, 80, c.h});
        ui::Painter p(buf, false);
        draw_queue(*s.h, p, buf.area(), ui::Glyphs::of(false));
        EXPECT_EQ(s.h->panels->page_rows, c.h - 3 - c.lines);
        EXPECT_EQ(buf.row_text(0).rfind(" Queue: 0/1 file done", 0), 0u) << "one file, singular";
        std::string detail;
        for (std::size_t i = 0; i < c.lines; ++i) {
            // The detail lines sit just above the last row: with a height of 12 and two lines they
            // are rows 9 and 10. Each loses its leading blank column and trailing blanks, and a
            // single space stands in for the break.
            std::string row = buf.row_text(static_cast<std::uint16_t>(c.h - 1 - c.lines + i));
            row.erase(row.find_last_not_of(' ') + 1);
            detail += (i == 0 ? "" : " ") + row.substr(1);
        }
        const std::string full =
            "holiday/a-rather-long-file-name-from-the-trip.jpg - Failed: " + c.message;
        if (c.whole) {
            EXPECT_EQ(detail, full);
        } else {
            EXPECT_EQ(
                detail.rfind("holiday/a-rather-long-file-name-from-the-trip.jpg - Failed: the "
                             "sender changed",
                             0),
                0u)
                << detail;
            EXPECT_TRUE(detail.ends_with("…")) << detail;
        }
    }
}

// Clicks are resolved against the areas that the latest draw recorded, so every click here follows
// a draw of the screen it is meant for.
TEST(Mouse, ClicksMapThroughTheLastFrame) {
    Screen s;
    people_room(s, 0);
    const auto other = s.h.add_private(7, "carol");
    Drawn d = s.draw(100, 20);
    // Reading the sent commands also empties the list, so what is read after the click comes from
    // the click alone.
    s.h.sent();
    auto click = [&](std::uint16_t col, std::uint16_t row) {
        s.h->handle_mouse(pt_tui::Mouse{pt_tui::MouseKind::Down, pt_tui::MouseButton::Left, col,
                                        row, pt_tui::kNone});
    };
    // A person row asks who it is.
    auto bob = find_text(d.buffer, "Dave");
    ASSERT_TRUE(bob);
    click(bob->second, bob->first);
    const auto sent = s.h.sent();
    ASSERT_EQ(sent.size(), 1u);
    const auto* whois = std::get_if<api::Command::Whois>(&sent[0].value);
    ASSERT_TRUE(whois);
    EXPECT_EQ(whois->peer, key_of(4));
    // The separator column of the window list is no row.
    auto carol = find_text(d.buffer, "@carol");
    ASSERT_TRUE(carol);
    // The last column of the list holds the separator; the click is on carol's row, so the column
    // alone decides that nothing is selected.
    click(static_cast<std::uint16_t>(s.h->window_list_area.right() - 1), carol->first);
    EXPECT_NE(s.h->current, other);
    click(carol->second, carol->first);
    EXPECT_EQ(s.h->current, other);
    // After a resize the same window sits elsewhere.
    s.h->switch_to(0);
    d = s.draw(120, 40);
    carol = find_text(d.buffer, "@carol");
    ASSERT_TRUE(carol);
    click(carol->second, carol->first);
    EXPECT_EQ(s.h->current, other);
    // The input row takes the keyboard back.
    s.h->panels->focus = true;
    // Row 39 is the last of the 40 rows, where the input line is.
    click(5, 39);
    EXPECT_FALSE(s.h->panels->focus);
}

TEST(Mouse, MoreRowAndQueueRows) {
    Screen s;
    people_room(s, 30);
    Drawn d = s.draw(100, 16);
    auto more = find_text(d.buffer, "more");
    ASSERT_TRUE(more);
    s.h.sent();
    s.h->handle_mouse(pt_tui::Mouse{pt_tui::MouseKind::Down, pt_tui::MouseButton::Left,
                                    more->second, more->first, pt_tui::kNone});
    EXPECT_TRUE(s.h.sent().empty()) << "\"+N more\" asks nothing";

    queue::QueueMap m;
    for (auto& e : sample_queue())
        m.emplace(e.id, e);
    s.h->panels->queue.replace(m);
    s.h->switch_to(s.h->transfers_index());
    d = s.draw(100, 20);
    auto dave = find_text(d.buffer, "folder/file4");
    ASSERT_TRUE(dave);
    auto click = [&](std::pair<std::uint16_t, std::uint16_t> at) {
        s.h->handle_mouse(pt_tui::Mouse{pt_tui::MouseKind::Down, pt_tui::MouseButton::Left,
                                        at.second, at.first, pt_tui::kNone});
    };
    click(*dave);
    EXPECT_TRUE(s.h->panels->focus);
    // The click both moved the keyboard focus to the queue and put the cursor on the clicked row,
    // which has to be the failed file with id 4.
    const auto& row = s.h->panels->queue.rows()[s.h->panels->queue.cursor()];
    ASSERT_TRUE(std::holds_alternative<queue::Row::File>(row.value));
    EXPECT_EQ(std::get<queue::Row::File>(row.value).id, 4u);
    // Drawn again so that the second part clicks on positions from a frame that already has the
    // queue focused.
    d = s.draw(100, 20);
    auto group = find_text(d.buffer, "holiday photo");
    ASSERT_TRUE(group);
    click(*group);
    // The group's heading, its three files and the two single files make 6 rows. Folding hides the
    // three files and leaves 3.
    EXPECT_EQ(s.h->panels->queue.rows().size(), 6u) << "the first click selects";
    click(*group);
    // Folding changes what the row list should hold, so it is brought up to date before its size
    // is read.
    s.h->panels->queue.ensure_rows();
    EXPECT_EQ(s.h->panels->queue.rows().size(), 3u) << "a second click folds";
}

}  // namespace
}  // namespace plumtrove::test

namespace plumtrove::test {
namespace {

TEST(InputRow, PromptHintsAndCursor) {
    Screen s;
    s.h.set_me("alice");
    const auto dm = s.h.add_private(3, "carol");
    s.h->switch_to(dm);
    struct Width {
        std::uint16_t w;
        std::string prompt;
    };
    // From 70 columns the prompt has the spaced arrow, and below that the short ASCII one.
    for (const Width c : {Width{70, "[alice → @carol] "}, Width{69, "[alice->@carol] "}}) {
        const Drawn d = s.draw(c.w, 20);
        EXPECT_EQ(d.buffer.row_text(19).rfind(c.prompt, 0), 0u) << d.buffer.row_text(19);
        ASSERT_TRUE(d.cursor);
        EXPECT_EQ(d.cursor->y, 19u);
        // Measured in columns, not bytes: the wide prompt takes 17 columns, but its arrow alone is
        // three bytes in UTF-8.
        EXPECT_EQ(d.cursor->x, safe::width(c.prompt));
    }
    s.h->switch_to(0);
    struct Usage {
        std::string typed;
        bool shown;
    };
    // The usage hint follows the typed text as long as the command can take more arguments. It
    // ends once both are given and never shows for ordinary chat text.
    for (const Usage u : {Usage{"/join", true}, Usage{"/join pt1", true}, Usage{"/join a b", false},
                          Usage{"hello", false}}) {
        s.h->input.load(u.typed);
        const Drawn d = s.draw(100, 20);
        std::string row = d.buffer.row_text(19);
        while (!row.empty() && row.back() == ' ')
            row.pop_back();
        // With trailing blanks removed, a row longer than the prompt and the typed text must
        // contain a hint.
        EXPECT_EQ(row.size() > std::string("[alice] " + u.typed).size(), u.shown) << row;
    }
    s.h->input.clear();

    // The theme picker open and focused: its hint, no cursor.
    s.h->panels->overlay = panels::Overlay{panels::Overlay::Themes{}};
    s.h->panels->focus = true;
    Drawn d = s.draw(100, 20);
    EXPECT_NE(d.buffer.row_text(19).find("(Up/Down preview, Enter keep, Esc revert)"),
              std::string::npos);
    EXPECT_FALSE(d.cursor);
    s.h->panels->overlay.reset();
    s.h->panels->focus = false;

    // The find bar: blank query, then no matches in warn.
    s.h->open_find(std::string_view("   "));
    d = s.draw(100, 20);
    EXPECT_NE(d.buffer.row_text(19).find("(type to search · Esc close)"), std::string::npos);
    s.h->find->input.load("zzzz-nothing");
    // Loading text into the field does not search by itself, so the matches have to be recomputed
    // before the draw.
    s.h->recompute_find();
    d = s.draw(100, 20);
    const auto at = find_text(d.buffer, "(no matches");
    ASSERT_TRUE(at);
    EXPECT_EQ(d.buffer.get(at->second, at->first)->fg, *s.h->styles.warn.fg);
    ASSERT_TRUE(d.cursor);
    // The bar's label takes 6 columns and the query 12, so the cursor stands right after the query
    // and before the message.
    EXPECT_EQ(d.cursor->x, 6u + 12u);
}

}  // namespace
}  // namespace plumtrove::test

namespace plumtrove::test {
namespace {

// Walks one app through its header texts, changing a little state before each check, so the steps
// build on one another and cannot be reordered freely.
TEST(Layout, HeaderTexts) {
    Screen s;
    s.h.set_me();
    // Draws afresh on every call so that the text reflects the latest state. The 250 columns leave
    // room for the longest header, and the leading blank column is dropped.
    auto header = [&] {
        const Drawn d = s.draw(250, 20);
        std::string row = d.buffer.row_text(0);
        while (!row.empty() && row.back() == ' ')
            row.pop_back();
        return row.substr(1);
    };
    s.h->demo = true;
    // A relay setting has arrived but is not in use yet. With an empty relay list the header asks
    // for a restart to stop using the relay; once the list has an entry, it asks for one to start.
    s.h->relay.arrived = true;
    s.h->relay.in_use = false;
    EXPECT_EQ(
        header(),
        "(status) - Plumtrove DEMO (fake data) | restart Plumtrove to stop using your relay | "
        "type /help for commands, /tips for the quick start");
    s.h->relay.relays = {"https://relay.example"};
    s.h->demo = false;
    EXPECT_EQ(header(),
              "(status) - Plumtrove | restart Plumtrove to use your new relay | type /help for "
              "commands, /tips for the quick start");

    const auto room = s.h.add_room(1, "general", {person(1, "bob")});
    s.h->switch_to(room);
    // The two people are the own user and bob.
    EXPECT_EQ(header(), "#general - no topic set | 2 people");
    s.h->rooms[room_of(1)].topic = "plans";
    s.h->join_requests[1] = app::JoinRequestEntry{.room = room_of(1), .nick = "eve"};
    s.h->dir.published.push_back(api::PublishedInfo{room_of(1), "fam", true});
    EXPECT_EQ(header(),
              "#general - plans | 2 people | 1 join request (/requests) | published as \"fam\" "
              "(listed)");

    // The private chat has the same peer number as bob in the room, so the header takes his
    // verified mark, path and presence from the room's member entry. That is why the lines below
    // edit the room and not the chat.
    const auto dm = s.h.add_private(1, "bob");
    s.h->switch_to(dm);
    s.h->rooms[room_of(1)].members[1].verified = true;
    s.h->rooms[room_of(1)].members[1].path = api::kPathRelay;
    EXPECT_EQ(header(),
              "@bob ✓ - private | online [relay] | end-to-end encrypted, only while you are both "
              "online, nothing stored");
    s.h->rooms[room_of(1)].members[1].online = false;
    EXPECT_NE(header().find("| offline: messages fail until they are back |"), std::string::npos);
    // With no room left there is no member entry to read his state from, and the header says so
    // instead of calling him offline.
    s.h->rooms.clear();
    EXPECT_NE(header().find("| you no longer share a room: messages cannot be sent |"),
              std::string::npos);

    s.h->switch_to(s.h->transfers_index());
    EXPECT_EQ(header(),
              "(transfers) - Queue: Space pause/resume | R retry | d cancel | c clear | /help");
}

}  // namespace
}  // namespace plumtrove::test
