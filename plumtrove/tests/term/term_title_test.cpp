/*
 * Runs title changes and restores inside a pseudo-terminal and compares the entire captured
 * output, so a stray or repeated escape sequence fails a test.
 */
#include <gtest/gtest.h>

#include "backend.hpp"
#include "pty_run.hpp"
#include "term/term.hpp"

namespace plumtrove {
namespace {

using testing::run_in_pty;
using testing::visible;

const std::string kRestore = std::string(pt_tui::kMouseOff) + "\x1b[?2004l\x1b[?1049l\x1b[?25h";

TEST(TermTitle, ClearedOnceByRestore) {
    auto r = run_in_pty([] {
        term::set_title("Plumtrove \xe2\x80\x94 #friends");
        term::restore();
        // The second restore repeats kRestore but not the empty title, which the first one has
        // already written.
        term::restore();
        return 0;
    });
    EXPECT_EQ(visible(r.output), visible("\x1b]2;Plumtrove \xe2\x80\x94 #friends\x07\x1b]2;\x07" +
                                         kRestore + kRestore));
}

TEST(TermTitle, EmptyOrInvisibleTitleSetsNothingToClear) {
    auto r = run_in_pty([] {
        term::set_title("");
        // A raw BEL would end the title sequence early. Cleaning leaves an empty title, which is
        // still written but needs no clearing later.
        term::set_title("\x1b\x07\xe2\x80\x8b");
        term::restore();
        return 0;
    });
    EXPECT_EQ(visible(r.output), visible("\x1b]2;\x07\x1b]2;\x07" + kRestore));
}

TEST(TermTitle, LongTitleCutTo120Clusters) {
    auto r = run_in_pty([] {
        term::set_title(std::string(10'000, 'a'));
        return 0;
    });
    EXPECT_EQ(visible(r.output), visible("\x1b]2;" + std::string(120, 'a') + "\x07"));
    // Only the first 4864 characters are cleaned: invisible ones there leave
    // nothing, and what follows them is never looked at.
    auto r2 = run_in_pty([] {
        // The window is 120 * 40 + 64 = 4864 characters, so "hidden" starts just past it.
        term::set_title(std::string(4864, '\x01') + "hidden");
        term::restore();
        return 0;
    });
    EXPECT_EQ(visible(r2.output), visible("\x1b]2;\x07" + kRestore));
}

}  // namespace
}  // namespace plumtrove
