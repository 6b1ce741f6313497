/*
 * Checks what becomes of pasted text, from the raw bytes to the input line. The first two tests
 * call the cleaning and path-guessing functions directly with tables of input and expected result.
 * The rest paste into an App held by AppHarness, then look at where the text landed and at flash,
 * the message shown to the user. Focus, overlays, input text and flash live in the App, so each
 * scenario builds its own harness to keep one from leaking into the next.
 */
#include "app/paste.hpp"
#include "app_testing.hpp"
#include "temp_dir.hpp"

namespace plumtrove::test {
namespace {

namespace fs = std::filesystem;
using paste::SanitizedPaste;
using Overlay = panels::Overlay;

TEST(SanitizePaste, Table) {
    const std::string at_limit(8192, 'a');
    // 8191 ASCII bytes and then a two-byte letter across the limit.
    const std::string straddling = std::string(8191, 'b') + "\xC3\xA9";
    // The two flags expected after the text are "cut at the limit" and "lines were joined". Lines
    // of a single code join without a space, but "de-f" cannot continue an invite, so there the
    // break becomes a space. White space alone sets neither flag, even with a newline in it. The
    // straddling text is 8193 bytes and comes back as 8191, because half a letter must not
    // survive. Literals are split after \xA8 and \x85, since a following b or c would be read as
    // another hex digit.
    const struct {
        const char* name;
        std::string raw;
        SanitizedPaste want;
    } cases[] = {
        {"invite broken over lines",
         "  pt1:abcDEF  \n  ghi123 \r\n jkl\n",
         {"pt1:abcDEFghi123jkl", false, true}},
        {"server code in capitals", "PTS1:ABC\nDEF", {"PTS1:ABCDEF", false, true}},
        {"invite prefix and a line with a hyphen", "pt1:abc\nde-f", {"pt1:abc de-f", false, true}},
        {"blank middle line and a tab-only line",
         "one\n\n\t\t\nthree\tfour",
         {"one three four", false, true}},
        {"line separators count as breaks",
         "a\xE2\x80\xA8"
         "b\xC2\x85"
         "c",
         {"a b c", false, true}},
        {"only white space", " \n\t ", {"", false, false}},
        {"exactly 8192 bytes", at_limit, {at_limit, false, false}},
        {"8193 bytes", at_limit + "z", {at_limit, true, false}},
        {"a letter across the limit", straddling, {std::string(8191, 'b'), true, false}},
        {"controls cleaned", "a\x1b[2Jb\x07", {"a[2Jb", false, false}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(paste::sanitize_paste(c.raw), c.want) << c.name;
}

TEST(LocalPath, Table) {
    TempDir tmp;
    fs::create_directories(tmp.path() / "photos");
    // HOME points at the temporary folder, so "~/photos" exists and "~/music" does not, whoever
    // runs the test. tmp is declared first and therefore outlives this override.
    ScopedEnv home("HOME", tmp.path().c_str());
    const std::string dir = (tmp.path() / "photos").string();
    // A plain path counts only if it exists, while a file URL counts without a look at the disk.
    // The text "//server/share" is refused although it starts with a slash, and the long name is
    // 1101 bytes.
    const struct {
        const char* name;
        std::string text;
        bool path;
    } cases[] = {
        {"an existing folder", dir, true},
        {"quoted", "\"" + dir + "\"", true},
        {"a missing folder", dir + "-gone", false},
        {"under the home folder", "~/photos", true},
        {"missing under the home folder", "~/music", false},
        {"a command", "/share " + dir, false},
        {"any file URL", "FILE:///nowhere/at/all", true},
        {"another computer", "//server/share", false},
        {"another computer, backslashes", "\\\\server\\share", false},
        {"a relative name", "photos", false},
        {"too long", "/" + std::string(1100, 'a'), false},
        {"empty", "   ", false},
        {"the root alone is too short", "/", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(paste::looks_like_local_path(c.text), c.path) << c.name;
}

TEST(Paste, GoesWhereTheFocusIs) {
    {
        AppHarness h;
        h->push(0, {app::LineKind::Text{false, "x"}}, app::Activity::None);
        h->start_copy_mode();
        h->paste_text("hello");
        EXPECT_EQ(h->input.text(), "");
        EXPECT_EQ(h->flash, "Exit copy mode (Esc) before pasting.");
    }
    {
        AppHarness h;
        h->push(0, {app::LineKind::Text{false, "needle"}}, app::Activity::None);
        h->open_find(std::nullopt);
        // The line break turns into a space, so the bar holds "need le", which does not occur in
        // "needle" and finds nothing.
        h->paste_text("need\nle");
        EXPECT_EQ(h->find->input.text(), "need le");
        EXPECT_TRUE(h->find->matches.empty());
        // Emptied so that the next paste is the whole search text and not an addition to "need
        // le".
        h->find->input.clear();
        h->paste_text("needle");
        EXPECT_EQ(h->find->matches, std::vector<std::size_t>{1}) << "the bar searches at once";
        EXPECT_EQ(h->input.text(), "");
    }
    // Both kinds of overlay refuse a paste while focused. They differ once the focus is gone: the
    // dialog still keeps text from the input line, the share list lets it through.
    for (bool dialog : {true, false}) {
        AppHarness h;
        h->panels->overlay =
            dialog ? Overlay{Overlay::Dialog{}} : Overlay{Overlay::Shares{.room = room_of(1)}};
        h->panels->focus = true;
        h->paste_text("hello");
        EXPECT_EQ(h->input.text(), "");
        EXPECT_EQ(h->flash, "Nothing to paste into here. Press Tab or Esc to go back to typing.");
        h->panels->focus = false;
        h->paste_text("hello");
        EXPECT_EQ(h->input.text(), dialog ? "" : "hello") << "an unfocused overlay leaves the line";
    }
    {
        AppHarness h;
        h->switch_to(h->transfers_index());
        // The queue gets one entry, so the focused table has a row when the paste arrives.
        h->panels->queue.update(1, queue_entry(1, api::QueueState::Waiting{}));
        h->panels->focus = true;
        h->paste_text("hello");
        EXPECT_EQ(h->input.text(), "");
        EXPECT_EQ(h->flash, "Nothing to paste into here. Press Tab or Esc to go back to typing.");
    }
}

TEST(Paste, SaysWhatChangedOnTheWay) {
    AppHarness h;
    // Two limits apply in turn: 10000 bytes are cut to 8192, and the input line then keeps 4096 of
    // those. The flash reports the first cut.
    h->paste_text(std::string(10000, 'q'));
    EXPECT_EQ(h->input.text().size(), 4096u) << "the input line holds 4096 clusters";
    EXPECT_EQ(h->flash, "Pasted text was cut at 8 KiB.");

    AppHarness lines;
    lines->paste_text("one\ntwo\nthree");
    EXPECT_EQ(lines->input.text(), "one two three");
    EXPECT_EQ(lines->flash, "Pasted several lines as one line. Check it, then press Enter.");

    AppHarness nowhere;
    nowhere->panels->overlay = Overlay{Overlay::Dialog{}};
    nowhere->paste_text(std::string(9000, 'q'));
    EXPECT_EQ(nowhere->flash, "Pasted text was cut at 8 KiB.") << "said even when it went nowhere";
}

TEST(Paste, HintsForCodesAndPaths) {
    TempDir tmp;
    // The text in "before" is already on the input line when the paste arrives. An empty flash
    // means no hint: a server code after "/server " is already in the right place, and a path is
    // only worth a hint in a room.
    const struct {
        const char* name;
        bool room;
        std::string before;
        std::string pasted;
        std::optional<std::string> flash;
    } cases[] = {
        {"invite", false, "", "pt1:abcdef", "Looks like an invite - press Enter to join"},
        {"server code", false, "", " pts1:abcdef ",
         "Looks like a server code - type /server before it"},
        {"server code behind its command", false, "/server ", "pts1:abcdef", std::nullopt},
        {"path in a room", true, "", tmp.path().string(),
         "Looks like a file path - put /send or /share before it"},
        {"path outside a room", false, "", tmp.path().string(), std::nullopt},
        {"plain words", true, "", "hello there", std::nullopt},
    };
    for (const auto& c : cases) {
        AppHarness h;
        if (c.room)
            h->switch_to(h.add_room(1, "a"));
        h->input.insert_str(c.before);
        h->paste_text(c.pasted);
        EXPECT_EQ(h->flash, c.flash) << c.name;
    }
}

TEST(Paste, WhatIsPastedIsCleanAndCapped) {
    // Escape sequences, a C1 control, a right-to-left override, a line separator and a NUL byte.
    // The NUL string passes its length, 3 + 1 + 4 = 8, because the constructor without a length
    // would stop at the NUL. The C1 literal is split so that "31" is not read as part of the hex
    // escape.
    const std::string nasty[] = {
        "clear \x1b[2J screen",
        "title \x1b]2;owned\x07 done",
        "csi \xC2\x9B"
        "31m",
        "rtl \xE2\x80\xAE"
        "gpj.exe",
        "line\xE2\x80\xA8sep",
        std::string("nul\0byte", 8),
    };
    for (const auto& s : nasty) {
        AppHarness h;
        h->paste_text(s);
        expect_display_safe(*h);
        // Cleaning must take out the harmful characters and keep the words around them, not drop
        // the whole paste.
        EXPECT_NE(h->input.text(), "") << s;
    }
    AppHarness big;
    std::string thumbs;
    // Makes 40000 bytes. Here the byte limit decides: 8192 / 4 = 2048 emoji, well below the 4096
    // clusters the line can hold.
    for (int i = 0; i < 10000; ++i)
        thumbs += "\xF0\x9F\x91\x8D";
    big->paste_text(thumbs);
    expect_display_safe(*big);
    EXPECT_EQ(big->input.text().size(), 8192u) << "2048 emoji of four bytes";
}

}  // namespace
}  // namespace plumtrove::test
