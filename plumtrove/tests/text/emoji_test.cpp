/*
 * Pins down how :name: shortcodes turn into emoji, how a half-typed one is completed, and what the
 * name table returns. Expansion is tested mostly through text that must stay as it is, since
 * times, paths and addresses also contain colons. Completion returns whole shortcodes in a fixed
 * order, so the tests compare positions as well as contents.
 */
#include "text/emoji.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace plumtrove::emoji {
namespace {

const std::string kFire = "\U0001F525";
const std::string kSmile = "\U0001F642";

TEST(Emoji, Expand) {
    struct Case {
        const char* name;
        std::string in;
        std::string want;
    };
    // A shortcode counts only when it stands apart from letters and digits, so "12:30:45" and
    // "key:fire:value" stay. Another shortcode may touch it, as in ":fire::smile:", but a spare
    // colon as in ":fire::" blocks it. Text between backticks is left alone.
    const Case cases[] = {
        {"alone", ":fire:", kFire},
        {"between spaces", "so :fire: here", "so " + kFire + " here"},
        {"capitals", ":FIRE:", kFire},
        {"capital first letter", ":Fire:", kFire},
        {"letter after", ":fire:x", ":fire:x"},
        {"letter before", "x:fire:", "x:fire:"},
        {"unknown name", ":nope:", ":nope:"},
        {"plus one", ":+1:", "\U0001F44D"},
        {"hundred", ":100:", "\U0001F4AF"},
        {"heart with presentation selector", ":heart:", "\u2764\uFE0F"},
        {"punctuation after", ":fire:!", kFire + "!"},
        {"time of day", "meet at 12:30:45 ok", "meet at 12:30:45 ok"},
        {"drive path", "C:\\ok:\\x", "C:\\ok:\\x"},
        {"web address", "https://x.org/:fire:", "https://x.org/:fire:"},
        {"joined words", "key:fire:value", "key:fire:value"},
        {"inside code", "`:fire:` :fire:", "`:fire:` " + kFire},
        {"right after the closing backtick", "`:fire:`:fire:", "`:fire:`" + kFire},
        {"back to back", ":fire::smile:", kFire + kSmile},
        {"three in a row", ":fire::fire::fire:", kFire + kFire + kFire},
        {"trailing double colon", ":fire::", ":fire::"},
        {"double colon and letter", ":fire::a", ":fire::a"},
        {"unknown then known", ":nope:fire:", ":nope:fire:"},
        {"space then known", ": :fire:", ": " + kFire},
        {"name too long", ":" + std::string(25, 'a') + ":", ":" + std::string(25, 'a') + ":"},
        {"non-ascii name", ":f\u00efre:", ":f\u00efre:"},
        {"unicode letter before", "\u00e9:fire:", "\u00e9:fire:"},
        {"no colon", "plain text", "plain text"},
        {"lone colons", "a : b :", "a : b :"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(expand(c.in), c.want) << c.name;
}

// Builds the expected form, ":name: ", including the trailing space that completion adds.
std::vector<std::string> cands(std::initializer_list<const char*> names) {
    std::vector<std::string> out;
    for (const char* n : names)
        out.push_back(std::string(":") + n + ": ");
    return out;
}

TEST(Emoji, CompleteShortcode) {
    // No completion without a leading colon, without a name after it, once the closing colon is
    // typed, or with a character such as "!" or a space in the name.
    for (const char* bad : {":", ":fi:", "fi", ":a!", "", ":f i"})
        EXPECT_TRUE(complete_shortcode(bad).empty()) << bad;
    EXPECT_EQ(complete_shortcode(":fi"), cands({"file", "film", "fire"}));
    // Case is ignored, and names that start with the typed text come before names that merely
    // contain it.
    EXPECT_EQ(complete_shortcode(":Ok"), cands({"ok", "book", "cookie"}));
    EXPECT_EQ(complete_shortcode(":+"), cands({"+1"}));

    const auto e = complete_shortcode(":e");
    // Stops the test on a wrong size, because the lines below index up to e[23].
    ASSERT_EQ(e.size(), 24u);
    EXPECT_EQ(e[0], ":eyes: ");
    EXPECT_EQ(e[1], ":airplane: ");
    EXPECT_EQ(e[2], ":alien: ");
    EXPECT_EQ(e[3], ":apple: ");
    EXPECT_EQ(e[23], ":heart_eyes: ");
}

TEST(Emoji, TableLookups) {
    EXPECT_EQ(lookup("thumbsup"), lookup("+1"));
    EXPECT_EQ(lookup("thumbsdown"), lookup("-1"));
    EXPECT_EQ(lookup("zap"), "\u26A1");
    // The expected value includes U+FE0F, which asks for the emoji form; a table entry without it
    // would fail here.
    EXPECT_EQ(lookup("rain"), "\U0001F327\uFE0F");
    EXPECT_TRUE(lookup("Fire").empty());  // callers lower the name first
    EXPECT_TRUE(lookup("").empty());
}

}  // namespace
}  // namespace plumtrove::emoji
