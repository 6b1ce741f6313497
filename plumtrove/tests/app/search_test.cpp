// The search overlay on a manual clock with the command channel recorded:
// the typed query fires once per pause, results keep the user's place, and
// the model picks sources and sizes.

#include <gtest/gtest.h>

#include <ctime>

#include "app/search_panel.hpp"
#include "app_testing.hpp"
#include "screen/screen_testing.hpp"
#include "screen/ui.hpp"
#include "search_fixture.hpp"

namespace plumtrove::test {
namespace {

using namespace std::chrono_literals;
using panels::Overlay;
using pt_tui::Buffer;
using pt_tui::Key;
using pt_tui::KeyCode;
using pt_tui::Rect;
using search_panel::SearchView;

// The keys come 100 ms apart, under the 150 ms pause, so each one restarts the wait. After the
// loop 100 ms have passed since the last key; 49 ms more make 149 and nothing goes out, and the
// next one makes 150 and sends a single search for "abc".
TEST(SearchTyping, OneSearchPerPauseAndCancelOnlyAfterOne) {
    Search s;
    for (char32_t c : {U'a', U'b', U'c'}) {
        s.h.key(Key::chr(c));
        s.later(100ms);
    }
    EXPECT_TRUE(s.h.sent().empty());
    s.later(49ms);
    EXPECT_TRUE(s.h.sent().empty());
    s.later(1ms);
    // sent() empties the record as it returns it, so each later check sees only the commands since
    // the previous one.
    EXPECT_EQ(s.h.sent(),
              (std::vector<api::Command>{api::Command::Search{s.v().id, room_of(1), "abc", 200}}));
    EXPECT_TRUE(s.h->search_due() == std::nullopt);

    s.h.key(Key::chr(U' '));  // the trimmed query is unchanged
    s.later(150ms);
    EXPECT_TRUE(s.h.sent().empty());

    // The text is now "abc" plus a space, so four deletions empty it. A search has gone out by
    // then, which is why the empty query sends a cancel.
    for (int i = 0; i < 4; ++i)
        s.h.key(Key::of(KeyCode::Backspace));
    s.later(150ms);
    EXPECT_EQ(s.h.sent(), (std::vector<api::Command>{api::Command::CancelSearch{s.v().id}}));
    EXPECT_FALSE(s.v().running());

    Search t;  // typed and deleted before anything went out
    t.h.key(Key::chr(U'x'));
    t.h.key(Key::of(KeyCode::Backspace));
    t.later(150ms);
    EXPECT_TRUE(t.h.sent().empty());
}

TEST(SearchTyping, BadQueryShowsItsErrorAndKeepsTheHits) {
    Search s;
    s.h.type("abc");
    s.later(150ms);
    // Drops the search for "abc" from the record, so the check below speaks only of the broken
    // query.
    s.h.sent();
    s.v().replace_results({hit("abc.txt", 1)}, 1, 10, 1, 1, 1, {});
    s.h.type(" size:>");
    s.later(150ms);
    EXPECT_TRUE(s.h.sent().empty());
    ASSERT_TRUE(s.v().error);
    EXPECT_EQ(s.v().hits.size(), 1u);
    const Drawn d = draw_app(*s.h, 100, 30);
    // Looks for the first 12 characters only, so the check does not need the whole message to fit
    // on one line.
    EXPECT_TRUE(find_text(d.buffer, s.v().error->substr(0, 12))) << *s.v().error;
    EXPECT_TRUE(find_text(d.buffer, "abc.txt"));
}

TEST(SearchTyping, EnterSendsAtOnceAndMovesToTheResults) {
    Search s;
    s.h->open_search("old");  // the same room: refocus, query due now
    s.h->poll_search(s.h.clock.now());
    s.v().replace_results({hit("old", 1)}, 1, 1, 1, 1, 1, {});
    s.h->submit("/close");
    s.h.sent();
    s.h->open_search(std::nullopt);
    const std::uint64_t id = s.v().id;
    // The fixture's overlay had id 1 and the refocus above kept it; only closing and opening again
    // moves on to 2.
    EXPECT_EQ(id, 2u);  // every opened overlay its own id
    s.h.type("new");
    s.h.key(Key::of(KeyCode::Enter));
    EXPECT_EQ(s.h.sent(),
              (std::vector<api::Command>{api::Command::Search{id, room_of(1), "new", 200}}));
    EXPECT_TRUE(s.v().editing);  // no hits yet
    s.v().replace_results({hit("new", 1)}, 1, 1, 1, 1, 1, {});
    // The query has not changed and there is a hit now, so this second Enter leaves the input.
    s.h.key(Key::of(KeyCode::Enter));
    EXPECT_FALSE(s.v().editing);
}

TEST(SearchResults, SelectionAndPickedSourceFollowTheHitKey) {
    Search s;
    std::vector<api::SearchHit> first;
    for (std::uint8_t i = 1; i <= 5; ++i)
        first.push_back(
            hit("f" + std::to_string(i), i, {source("ann", true, true), source("bo", true, true)}));
    s.v().replace_results(first, 5, 1, 1, 1, 1, {});
    s.v().editing = false;
    s.h.key(Key::of(KeyCode::Down));
    s.h.key(Key::of(KeyCode::Down));
    s.h.key(Key::chr(U's'));  // the third hit's second source
    ASSERT_EQ(s.v().selected, 2u);
    ASSERT_EQ(s.v().chosen[2], 1u);

    std::vector<api::SearchHit> second;
    // The order is turned round and f1 is gone, so f3 moves from index 2 to 6. Its selection and
    // its second source must move along, while f9 at index 0 starts with the first source.
    for (std::uint8_t i : {9, 8, 7, 6, 5, 4, 3, 2})
        second.push_back(
            hit("f" + std::to_string(i), i, {source("ann", true, true), source("bo", true, true)}));
    s.v().replace_results(second, 8, 1, 1, 1, 1, {});
    EXPECT_EQ(s.v().selected, 6u);
    EXPECT_EQ(s.v().chosen[6], 1u);
    EXPECT_EQ(s.v().chosen[0], 0u);

    // The selected hit gone: the old position, clamped.
    s.v().replace_results({hit("z", 20)}, 1, 1, 1, 1, 1, {});
    EXPECT_EQ(s.v().selected, 0u);
}

TEST(SearchModel, BestSourceAndSizes) {
    using search_panel::best_source;
    // A source counts only with both flags set: "a" lacks the first, so index 1 wins. With one
    // flag each, as in the next check, there is no best source.
    EXPECT_EQ(best_source({source("a", false, true), source("b", true, true)}), 1u);
    EXPECT_EQ(best_source({source("a", true, false), source("b", false, true)}), std::nullopt);
    EXPECT_EQ(best_source({}), std::nullopt);

    struct Case {
        std::uint64_t size;
        std::size_t n;
        std::vector<std::uint64_t> want;
    };
    // Each file gets the whole quotient and the first also takes the full remainder, so the sizes
    // add up to the hit's size: 10 over 3 is 3 each plus 1, and 2 over 3 is 0 each plus 2. No
    // files give an empty list, and the largest size must split without wrapping.
    for (const Case& c : {Case{10, 3, {4, 3, 3}}, Case{2, 3, {2, 0, 0}}, Case{7, 0, {}},
                          Case{UINT64_MAX, 2, {UINT64_MAX / 2 + 1, UINT64_MAX / 2}}}) {
        api::SearchHit h;
        h.size = c.size;
        EXPECT_EQ(search_panel::hit_file_sizes(h, c.n), c.want) << c.size << "/" << c.n;
    }

    api::SearchHit raw = hit(std::string(300, 'n') + "\x1b[2J", 1,
                             {source(std::string(40, 'k') + "\u202e", true, true)});
    raw.path = {"a\x07b", raw.name};
    // Cleaning touches the text that gets shown, cutting a nick of 40 letters to 24, but must
    // leave the hash as it came.
    const api::SearchHit clean = search_panel::clean_hit(raw);
    EXPECT_EQ(clean.path[0].find('\x07'), std::string::npos);
    EXPECT_LE(clean.name.size(), 255u);
    EXPECT_EQ(clean.sources[0].nick, std::string(24, 'k'));
    EXPECT_EQ(clean.hash, raw.hash);
}

}  // namespace
}  // namespace plumtrove::test
