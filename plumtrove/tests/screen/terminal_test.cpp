// The main screen through a real drawing layer: hostile text never reaches
// the terminal as a sequence, every size from 200x60 down to 0x0 draws, a
// region never writes outside its area, and an unchanged frame writes
// nothing but its closing tail.

#include <gtest/gtest.h>

#include <regex>

#include "app/queue.hpp"
#include "app_testing.hpp"
#include "screen/ui.hpp"
#include "screen_testing.hpp"
#include "terminal.hpp"
#include "utf8.hpp"

namespace plumtrove::test {
namespace {

using api::QueueState;
using app::Activity;
using app::LineKind;
using app::NoticeLevel;
using pt_tui::Buffer;
using pt_tui::Rect;

// Texts that would move the cursor, retitle the window, set the clipboard
// or start a sequence if they reached the terminal.
const std::string kHostile[] = {
    "\x1b[2J\x1b[H",      "\x1b]52;c;aGVsbG8=\x07",
    "\x1b]0;title\x1b\\", std::string("raw \x9b") + "31m",
    "\u009b2J c1",        "bell\x07 and \r carriage",
    "\u202e reversed",
};

// The "h" and number in front make the texts distinct and give the find bar something to match.
// The seven endings repeat by remainder, so 9 gives "h9" followed by the third one, which sets the
// window title.
std::string hostile(std::size_t i) {
    return "h" + std::to_string(i) + kHostile[i % std::size(kHostile)];
}

// A busy App: rooms with members and a cart line, a private window, the
// find bar or copy mode, and a transfers window with a queue; every text
// hostile and put straight into the state.
void fill_hostile(AppHarness& h) {
    h.set_me(hostile(0));
    std::vector<api::PeerInfo> ms;
    for (std::uint8_t i = 1; i <= 12; ++i) {
        api::PeerInfo p = member(i, hostile(i));
        p.tag = hostile(i + 1);
        // Members 3, 6, 9 and 12 are offline with path 0; the others are online with path 1 or 2.
        p.online = i % 3 != 0;
        p.path = static_cast<std::uint8_t>(i % 3);
        ms.push_back(p);
    }
    const auto w = h.add_room(1, hostile(3), ms);
    // The topic and the buffer's name are set directly, so the raw bytes are in the state whatever
    // add_room does with the name it was given.
    h->rooms[room_of(1)].topic = hostile(4);
    h->buffers[w].name = hostile(5);
    // Thirty lines are more than the region test needs for its tallest chat view, ten rows
    // scrolled by seven.
    for (std::size_t i = 0; i < 30; ++i)
        h->push(w, {LineKind::Chat{false, i % 4 == 0, i, hostile(i), hostile(i + 1)}},
                Activity::Medium);
    h->push(w, {LineKind::Notice{NoticeLevel::Error, hostile(6)}}, Activity::High);
    h.add_private(20, hostile(2));
    h->dir.published.push_back(api::PublishedInfo{room_of(1), hostile(1), true});
    h->panels->cart.shares.push_back(cart::CartShare{
        .name = hostile(2), .nick = hostile(3), .files = {{1, 10}}, .entries = {1}});
    h->panels->cart.count = 1;
    h->set_flash(hostile(3));
    h->flash = hostile(4);  // straight in, not cleaned
    queue::QueueMap q;
    for (std::uint64_t i = 1; i <= 12; ++i) {
        // The remainder gives three entries of each state: 4, 8 and 12 failed, 1, 5 and 9 done, 2,
        // 6 and 10 active, 3, 7 and 11 waiting. Failed and done carry a text of their own, which
        // is hostile too.
        QueueState st = i % 4 == 0   ? QueueState{QueueState::Failed{hostile(i)}}
                        : i % 4 == 1 ? QueueState{QueueState::Done{hostile(i)}}
                        : i % 4 == 2 ? QueueState{QueueState::Active{}}
                                     : QueueState{QueueState::WaitingPeer{}};
        api::QueueEntry e = queue_entry(i, st, 100);
        // The first byte of the share id runs through 0, 1 and 2, so neighbouring entries belong
        // to different shares.
        e.share[0] = static_cast<std::uint8_t>(i % 3);
        e.share_name = hostile(i);
        e.from_nick = hostile(i + 2);
        e.path = {hostile(i), hostile(i + 1)};
        q.emplace(i, e);
    }
    h->panels->queue.replace(q);
    for (std::uint64_t i = 1; i <= 3; ++i) {
        auto t = transfer(i, api::Direction::Download, api::TransferState::Active{}, 10);
        t.name = hostile(i);
        t.peer_nick = hostile(i + 1);
        h->transfers[i] = t;
    }
    h->input.load(hostile(5));
    // Leaves the room as the current buffer whatever the steps above did. The region and frame
    // tests read h->current and take it to be the room.
    h->switch_to(w);
}

TEST(Hostile, TextNeverBecomesASequence) {
    AppHarness h;
    fill_hostile(h);
    SizedTerminal t;
    // The views build on one another: each step first closes what the one before opened, then sets
    // up its own. View 0 is the room as filled.
    for (int view = 0; view < 5; ++view) {
        if (view == 1)
            h->open_find(std::string_view("h1"));
        if (view == 2) {
            h->find.reset();
            h->start_copy_mode();
        }
        if (view == 3) {
            h->copy_mode.reset();
            h->switch_to(h->transfers_index());
            h->panels->focus = true;
        }
        if (view == 4) {
            // Counted from the end, so this holds only while the private window is the last buffer
            // but one.
            h->switch_to(h->buffers.size() - 2);  // the private window
            h->ascii = true;
        }
        t.draw(*h);
        // Taking the bytes empties the sink, so a failure belongs to the view just drawn.
        expect_only_own_sequences(t.sink.take());
    }
}

TEST(Sizes, FromLargeToNothingAndBack) {
    AppHarness h;
    fill_hostile(h);
    SizedTerminal t;
    std::vector<pt_tui::Size> sizes;
    // Makes 29 sizes, from 200x60 in steps of 7 columns and 2 rows down to 4x4. The next width
    // would be negative, which is why 0x0 is added by hand.
    for (int w = 200, hg = 60; w >= 0; w -= 7, hg -= 2)
        sizes.push_back(
            {static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(std::max(hg, 0))});
    sizes.push_back({0, 0});
    // The smallest size that gets the full screen, then one column short and one row short of it.
    // These have to agree with the limits tested in the loop below.
    sizes.push_back({60, 16});
    sizes.push_back({59, 16});
    sizes.push_back({60, 15});
    sizes.push_back({1, 1});
    // Ends large, so that growing from almost nothing is drawn as well.
    sizes.push_back({200, 60});
    for (int view = 0; view < 4; ++view) {
        if (view == 1)
            h->open_find(std::nullopt);
        if (view == 2) {
            h->find.reset();
            h->start_copy_mode();
        }
        if (view == 3) {
            h->copy_mode.reset();
            h->switch_to(h->transfers_index());
        }
        for (auto s : sizes) {
            // The Terminal asks for its size through a lambda that returns this field, so
            // assigning it is how the test resizes.
            t.size = s;
            std::optional<pt_tui::Position> cursor;
            // Draws through the Terminal itself, not SizedTerminal::draw, because the cursor has
            // to be read from the Frame inside the callback.
            ASSERT_TRUE(t.term.draw([&](pt_tui::Frame& f) {
                draw_frame(*h, f);
                cursor = f.cursor();
            }));
            t.sink.take();
            if (s.columns < 60 || s.rows < 16) {
                EXPECT_FALSE(cursor) << s.columns << "x" << s.rows;
                // "Terminal" has eight letters, so a narrower row cannot hold the word this looks
                // for at its start.
                if (s.columns >= 8 && s.rows > 0) {
                    EXPECT_EQ(t.term.last_frame().row_text(0).rfind("Terminal", 0), 0u)
                        << s.columns << "x" << s.rows;
                }
            }
        }
    }
}

TEST(Regions, NothingOutsideTheirAreas) {
    AppHarness h;
    fill_hostile(h);
    const auto room = h->current;
    // Chat view.
    for (std::uint16_t w : {20, 15, 8, 1}) {
        for (std::uint16_t hg : {1, 3, 10}) {
            // Four extra columns and rows, with the area at 2,2, leave a border two cells wide on
            // every side for stray writes to show up in.
            Buffer buf = sentinel(w + 4, hg + 4);
            const Rect area{2, 2, w, hg};
            ui::Painter p = ui::Painter(buf, false).within(area);
            h->switch_to(room);
            h->buffers[room].scroll = 7;
            std::vector<std::pair<std::optional<std::size_t>, ui::SpanRow>> rows =
                screen::visible_rows(*h, w, hg).rows;
            // Checked on its own because the painter is clipped to the area: a row too many would
            // be cut off and leave the border untouched.
            EXPECT_LE(rows.size(), hg);
            for (std::size_t r = 0; r < rows.size(); ++r)
                p.row(area.x, static_cast<std::uint16_t>(area.y + r), rows[r].second, w);
            expect_untouched_outside(buf, area, "chat " + std::to_string(w));
        }
    }
    // Status bar, 1 to 20 columns.
    for (std::uint16_t w = 1; w <= 20; ++w) {
        Buffer buf = sentinel(w + 4, 3);
        const Rect area{2, 1, w, 1};
        ui::Painter p = ui::Painter(buf, false).within(area);
        screen::draw_status(*h, p, area, ui::Glyphs::of(false));
        expect_untouched_outside(buf, area, "status " + std::to_string(w));
    }
    // Transfers table below two rows, queue table at 39/40 and 1-8 rows.
    for (std::uint16_t hg : {0, 1, 2}) {
        // At height 0 the area has no cells, so the whole buffer must stay as it was.
        Buffer buf = sentinel(50, 6);
        const Rect area{2, 2, 40, hg};
        ui::Painter p = ui::Painter(buf, false).within(area);
        draw_transfers(*h, p, area, "…");
        expect_untouched_outside(buf, area, "transfers " + std::to_string(hg));
    }
    // The draw_queue helper does not run before_frame, so the test sees to the queue's rows
    // itself.
    h->panels->queue.ensure_rows();
    for (std::uint16_t w : {39, 40}) {
        for (std::uint16_t hg = 1; hg <= 8; ++hg) {
            Buffer buf = sentinel(w + 4, hg + 4);
            const Rect area{2, 2, w, hg};
            ui::Painter p = ui::Painter(buf, false).within(area);
            draw_queue(*h, p, area, ui::Glyphs::of(false));
            expect_untouched_outside(buf, area,
                                     "queue " + std::to_string(w) + "x" + std::to_string(hg));
        }
    }
}

TEST(Frames, TheSameStateTwiceWritesOnlyTheTail) {
    AppHarness h;
    fill_hostile(h);
    h->flash.reset();
    SizedTerminal t;
    // Both indexes are read when the list is made, before the first switch changes h->current.
    for (std::size_t w : {h->current, h->transfers_index()}) {
        h->switch_to(w);
        t.draw(*h);
        // The first draw after a switch writes whatever changed. Those bytes are dropped, so that
        // only the repeat is judged.
        t.sink.take();
        t.draw(*h);
        const std::string second = t.sink.take();
        // The tail either moves and shows the cursor or hides it, then resets the style, such as
        // ESC[20;5H ESC[?25h ESC[0m. regex_match has to cover the whole output, so a single
        // rewritten cell fails the test.
        static const std::regex tail(R"((\x1b\[[0-9]+;[0-9]+H\x1b\[\?25h|\x1b\[\?25l)\x1b\[0m)");
        EXPECT_TRUE(std::regex_match(second, tail)) << testing::PrintToString(second);
    }
}

}  // namespace
}  // namespace plumtrove::test
