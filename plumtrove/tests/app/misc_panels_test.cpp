// The transfer history and the log viewer's model: reading a real log
// file's tail, parsing its lines, the history's filter, export and clearing.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>

#include "app/misc_panels.hpp"
#include "app/search_panel.hpp"
#include "app_testing.hpp"
#include "history_fixture.hpp"
#include "screen/screen_testing.hpp"
#include "screen/ui.hpp"
#include "temp_dir.hpp"
#include "terminal.hpp"
#include "text/safe.hpp"
#include "utf8.hpp"

namespace plumtrove::test {
namespace {

using misc_panels::HistoryView;
using misc_panels::LogLine;
using misc_panels::LogView;
using panels::Overlay;
using pt_tui::Buffer;
using pt_tui::Key;
using pt_tui::KeyCode;
using pt_tui::Rect;

// ---- reading the log ----

TEST(TailLines, ReadsTheLastMebibyteAndDropsTheCutLine) {
    TempDir dir;
    const auto path = dir.path() / "big.log";
    // 3 MiB of 10 KB lines: the 1 MiB window holds about a hundred of them
    // and starts inside one, which must not come back.
    const std::size_t kLine = 10'000;
    std::string text;
    // The number in front makes each line different and the padding brings each to exactly 10,000
    // bytes. The text ends with a newline, so only the start of the window can fall inside a line.
    for (int i = 0; text.size() < 3 * 1024 * 1024 + 17; ++i) {
        std::string line = std::to_string(i) + ":";
        line.resize(kLine, 'x');
        text += line + "\n";
    }
    write_file(path, text);
    auto lines = misc_panels::tail_lines(path, 200);
    ASSERT_TRUE(lines) << lines.error().message();
    ASSERT_FALSE(lines->empty());
    // Fewer lines than the 200 asked for, so here it was the byte window that set the limit and
    // not the line count.
    EXPECT_LT(lines->size(), 200u);
    // A line cut by the start of the window would be shorter than kLine, so the equal lengths show
    // that it was dropped.
    for (const std::string& l : *lines)
        EXPECT_EQ(l.size(), kLine);
    // 1,048,576 bytes divided by 10,001 for a line and its newline gives 104 whole lines; the
    // 8,472 bytes left over are the cut line.
    EXPECT_EQ(lines->size(), (1024 * 1024) / (kLine + 1));

    // Short lines: 200 at most, CRLF and blank lines, bad bytes replaced.
    std::string small;
    for (int i = 0; i < 300; ++i)
        small += "line" + std::to_string(i) + "\r\n";
    small += "last\r\n\n   \n" + std::string("bad \xff\xfe bytes") + "\r\n";
    write_file(path, small);
    // Asks for 500 but gets no more than the last 200 of the 304 lines. Those start at line104:
    // 196 numbered lines, "last", two blank lines and the bad one. The blank lines are dropped
    // after the count, which leaves 198.
    auto many = misc_panels::tail_lines(path, 500);
    ASSERT_TRUE(many);
    ASSERT_EQ(many->size(), 198u);  // the last 200, two of them blank
    EXPECT_EQ(many->front(), "line104");
    EXPECT_EQ((*many)[many->size() - 2], "last");
    EXPECT_EQ(many->back(), "bad \uFFFD\uFFFD bytes");
    // A limit of 0 is treated as 1, so the newest line comes back and not an empty list.
    auto one = misc_panels::tail_lines(path, 0);
    ASSERT_TRUE(one);
    EXPECT_EQ(*one, std::vector<std::string>{"bad \uFFFD\uFFFD bytes"});
}

TEST(TailLines, AFifoOrMissingFileIsAnErrorNotAHang) {
    TempDir dir;
    const auto fifo = dir.path() / "pt.log";
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here. The reader
    // must notice the file type without getting stuck, or the test would hang.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto r = misc_panels::tail_lines(fifo, 10);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "not a regular file");
    // For a missing file only the failure is checked, not the message.
    EXPECT_FALSE(misc_panels::tail_lines(dir.path() / "missing.log", 10));
}

TEST(ParseLogLine, Fields) {
    struct Case {
        const char* name;
        std::string line;
        LogLine want;
    };
    // Well-formed JSON, but 100 arrays deep. It must come back unchanged as plain text and not be
    // followed down level by level.
    const std::string deep = std::string(100, '[') + std::string(100, ']');
    // The expected values are time, level, target and message. A level that is missing, or empty
    // after cleaning, becomes "?". Extra fields follow the message in key order, six at most, so
    // of a to h the last two are left out. A string value of 50 characters is cut to 39 and a "~".
    // A line that does not parse as a JSON object, such as one with text after the object, becomes
    // the message as a whole.
    const Case cases[] = {
        {"date-time",
         R"({"timestamp":"2026-12-18T07:15:03.123Z","level":"warn","target":"pt_node::core","fields":{"message":"hi"}})",
         {"07:15:03", "WARN", "pt_node::core", "hi"}},
        {"numeric timestamp, time ignored",
         R"({"timestamp":17,"time":"10:00:00","target":"t","message":"top"})",
         {"", "?", "t", "top"}},
        {"eight extra fields",
         R"({"level":"info","fields":{"message":"m","h":1,"g":2,"f":"x","e":true,"d":null,"c":[1],"b":{"k":1},"a":"s"}})",
         {"", "INFO", "", "m a=s b={\"k\":1} c=[1] d=null e=true f=x"}},
        {"long string field",
         R"({"level":"debug","fields":{"v":")" + std::string(50, 'x') + R"("}})",
         {"", "DEBUG", "", "v=" + std::string(39, 'x') + "~"}},
        {"no message key in fields: the top one",
         R"({"fields":{"k":1},"message":"top"})",
         {"", "?", "", "top k=1"}},
        {"object then text",
         R"({"message":"x"} trailing)",
         {"", "?", "", R"({"message":"x"} trailing)"}},
        {"empty object", "{}", {"", "?", "", "{}"}},
        {"empty or unprintable level",
         R"({"level":"\u0007\u202e","message":"m"})",
         {"", "?", "", "m"}},
        {"empty level", R"({"level":"","message":"m"})", {"", "?", "", "m"}},
        {"plain text", "panic: something", {"", "?", "", "panic: something"}},
        {"nested past the limit", deep, {"", "?", "", deep}},
        {"hostile text", "{\"message\":\"a\\u001b[2Jb\\u202e\"}", {"", "?", "", "a[2Jb"}},
    };
    for (const Case& c : cases) {
        const LogLine got = misc_panels::parse_log_line(c.line);
        EXPECT_EQ(got.time, c.want.time) << c.name;
        EXPECT_EQ(got.level, c.want.level) << c.name;
        EXPECT_EQ(got.target, c.want.target) << c.name;
        EXPECT_EQ(got.message, c.want.message) << c.name;
    }
}

TEST(HistoryFilter, FoldsAccentsFallsBackAndCaps) {
    HistoryView v;
    v.set_entries({entry("etude.pdf", "ann", "done"), entry("other", "bo", "failed"),
                   entry("x\u0301y", "cy", "done")},
                  3);
    struct Case {
        std::string filter;
        std::vector<std::size_t> want;
    };
    // Accents and case are ignored for "ÉTUDE", and "FAILED" finds an entry by its result. A lone
    // combining mark would fold to nothing and then match everything, so it is compared unfolded
    // and finds only entry 2.
    for (const Case& c : {Case{"ÉTUDE", {0}}, Case{"FAILED", {1}}, Case{"\u0301", {2}},
                          Case{"zzz", {}}, Case{"", {0, 1, 2}}}) {
        v.filter = c.filter;
        // Starts from the last row each time, so a shorter list forces the selection back: one hit
        // moves it to 0, three hits leave it at 2. An empty list must give 0 without computing
        // size() - 1, which would wrap.
        v.selected = 2;
        v.refilter();
        EXPECT_EQ(v.visible, c.want) << c.filter;
        EXPECT_EQ(v.selected, c.want.empty() ? 0 : std::min<std::size_t>(2, c.want.size() - 1));
    }

    History s;
    s.h.key(Key::chr(U'/'));
    // Sixty times a and then a z. The z is the 61st character and must be refused, leaving the
    // first sixty as they were.
    for (int i = 0; i < 61; ++i)
        s.h.key(Key::chr(i == 60 ? U'z' : U'a'));
    EXPECT_EQ(s.v().filter, std::string(60, 'a'));
    s.h.key(Key::chr(U'\x07'));
    EXPECT_EQ(s.v().filter, std::string(60, 'a'));
    // One Esc does both: it empties the filter and ends its editing.
    s.h.key(Key::of(KeyCode::Esc));
    EXPECT_TRUE(s.v().filter.empty());
    EXPECT_FALSE(s.v().filter_editing);
}

TEST(HistoryKeys, ExportAndClear) {
    History s;
    // One entry is loaded but the total is given as 1234. The question at the end must name the
    // total, since clearing removes more than the rows on show.
    s.v().set_entries({entry("a", "ann", "done")}, 1234);
    s.h->download_dir = std::filesystem::path("/data/incoming");
    s.h.key(Key::chr(U'e'));
    ASSERT_TRUE(s.v().export_path);
    // The prompt opens with a default file name in the download folder, so Enter alone would be
    // enough to export there.
    EXPECT_EQ(s.v().export_path->text(), "/data/incoming/plumtrove-transfers.csv");

    // Fixes HOME for this test, so the expansion of "~" does not depend on who runs it.
    ScopedEnv home("HOME", "/home/ann");
    s.v().export_path->clear();
    s.h.type("~/out.csv");
    s.h.key(Key::of(KeyCode::Enter));
    EXPECT_FALSE(s.v().export_path);
    // The command carries the expanded path; the node is never handed the "~".
    EXPECT_EQ(s.h.sent(), std::vector<api::Command>{api::Command::ExportTransferLog{
                              std::filesystem::path("/home/ann/out.csv")}});
    EXPECT_EQ(s.h->flash, "Exporting history to /home/ann/out.csv...");

    s.h.key(Key::chr(U'e'));
    // Enter on an emptied prompt sends no command and only says what is needed.
    s.v().export_path->clear();
    s.h.key(Key::of(KeyCode::Enter));
    EXPECT_EQ(s.h->flash, "Give a file name to export to.");
    EXPECT_TRUE(s.h.sent().empty());

    // That x opens the dialog, and is not typed as text, also shows that the refused Enter closed
    // the prompt. The key only asks; it does not clear by itself.
    s.h.key(Key::chr(U'x'));
    auto* d = s.h->panels->overlay->as<Overlay::Dialog>();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->lines.at(0).second, "Clear the whole transfer history (1234 entries)?");
}

}  // namespace
}  // namespace plumtrove::test
