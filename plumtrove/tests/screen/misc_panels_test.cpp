// The transfer history and the log viewer: reading a real log file's tail,
// parsing its lines, the filters, export and clearing, the drawn views, and
// hostile texts drawn through a real terminal.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>

#include "app/misc_panels.hpp"
#include "app/search_panel.hpp"
#include "app_testing.hpp"
#include "screen/ui.hpp"
#include "screen_testing.hpp"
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

struct PinnedTz {
    ScopedEnv tz{"TZ", "UTC"};
    PinnedTz() { tzset(); }
    ~PinnedTz() { tzset(); }
};

// ---- reading the log ----

TEST(TailLines, ReadsTheLastMebibyteAndDropsTheCutLine) {
    TempDir dir;
    const auto path = dir.path() / "big.log";
    // 3 MiB of 10 KB lines: the 1 MiB window holds about a hundred of them
    // and starts inside one, which must not come back.
    const std::size_t kLine = 10'000;
    std::string text;
    for (int i = 0; text.size() < 3 * 1024 * 1024 + 17; ++i) {
        std::string line = std::to_string(i) + ":";
        line.resize(kLine, 'x');
        text += line + "\n";
    }
    write_file(path, text);
    auto lines = misc_panels::tail_lines(path, 200);
    ASSERT_TRUE(lines) << lines.error().message();
    ASSERT_FALSE(lines->empty());
    EXPECT_LT(lines->size(), 200u);
    for (const std::string& l : *lines)
        EXPECT_EQ(l.size(), kLine);
    EXPECT_EQ(lines->size(), (1024 * 1024) / (kLine + 1));

    // Short lines: 200 at most, CRLF and blank lines, bad bytes replaced.
    std::string small;
    for (int i = 0; i < 300; ++i)
        small += "line" + std::to_string(i) + "\r\n";
    small += "last\r\n\n   \n" + std::string("bad \xff\xfe bytes") + "\r\n";
    write_file(path, small);
    auto many = misc_panels::tail_lines(path, 500);
    ASSERT_TRUE(many);
    ASSERT_EQ(many->size(), 198u);  // the last 200, two of them blank
    EXPECT_EQ(many->front(), "line104");
    EXPECT_EQ((*many)[many->size() - 2], "last");
    EXPECT_EQ(many->back(), "bad \uFFFD\uFFFD bytes");
    auto one = misc_panels::tail_lines(path, 0);
    ASSERT_TRUE(one);
    EXPECT_EQ(*one, std::vector<std::string>{"bad \uFFFD\uFFFD bytes"});
}

TEST(TailLines, AFifoOrMissingFileIsAnErrorNotAHang) {
    TempDir dir;
    const auto fifo = dir.path() / "pt.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto r = misc_panels::tail_lines(fifo, 10);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "not a regular file");
    EXPECT_FALSE(misc_panels::tail_lines(dir.path() / "missing.log", 10));
}

TEST(ParseLogLine, Fields) {
    struct Case {
        const char* name;
        std::string line;
        LogLine want;
    };
    const std::string deep = std::string(100, '[') + std::string(100, ']');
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

// ---- the log viewer ----

struct Viewer {
    PinnedTz tz;
    AppHarness h;
    TempDir dir;
    std::filesystem::path path = dir.path() / "pt.log";
    Viewer() {
        use_snapshot_theme(*h);
        h.set_me();
        h->switch_to(h.add_room(1, "den"));
        write_file(path,
                   "{\"timestamp\":\"2026-12-18T07:00:01Z\",\"level\":\"info\",\"target\":"
                   "\"pt_node::core::lib\",\"fields\":{\"message\":\"node started\",\"port\":4}}\n"
                   "{\"timestamp\":\"2026-12-18T07:00:02Z\",\"level\":\"warn\",\"target\":"
                   "\"pt_node::conn\",\"fields\":{\"message\":\"relay slow\"}}\n"
                   "plain text line\n"
                   "{\"timestamp\":\"2026-12-18T07:00:03Z\",\"level\":\"error\",\"target\":"
                   "\"plumtrove::app\",\"fields\":{\"message\":\"could not save\"}}\n");
        auto lines = misc_panels::tail_lines(path, 50);
        std::vector<LogLine> parsed;
        for (const auto& l : *lines)
            parsed.push_back(misc_panels::parse_log_line(l));
        h->open_log(LogView::make(path, 50, parsed));
    }
    LogView& v() { return *h->panels->overlay->as<Overlay::Log>()->view; }
};

TEST(LogViewer, FilterReloadAndDrawing) {
    Viewer s;
    EXPECT_EQ(s.v().selected, 3u);
    s.h.key(Key::chr(U'/'));
    s.h.type("RELAY");
    EXPECT_EQ(s.v().visible, std::vector<std::size_t>{1});
    s.h.key(Key::of(KeyCode::Esc));  // stop editing, filter cleared
    EXPECT_FALSE(s.v().filter_editing);
    EXPECT_EQ(s.v().visible.size(), 4u);
    ASSERT_TRUE(s.h->panels->overlay);

    {
        std::ofstream more(s.path, std::ios::app);
        more << "{\"level\":\"info\",\"message\":\"later\"}\n";
    }
    s.h.key(Key::chr(U'r'));
    EXPECT_EQ(s.v().lines.size(), 5u);
    EXPECT_EQ(s.v().selected, 4u);
    EXPECT_EQ(s.h->flash, "Reloaded 5 log lines.");
    std::filesystem::remove(s.path);
    s.h.key(Key::chr(U'r'));
    EXPECT_EQ(s.v().lines.size(), 5u);
    EXPECT_EQ(s.h->flash, "Could not reload log (No such file or directory).");

    s.v().selected = 0;
    s.v().title = "pt.log";
    Buffer b(Rect{0, 0, 80, 12});
    b.set_style(b.area(), s.h->styles.base);
    ui::Painter p(b, false);
    draw_overlay(*s.h, p, b.area(), ui::Glyphs::of(false));
    expect_golden("overlay-log-80", snapshot(b, b.area(), s.h->styles));
    Buffer c(Rect{0, 0, 79, 12});
    ui::Painter q(c, false);
    draw_overlay(*s.h, q, c.area(), ui::Glyphs::of(false));
    EXPECT_EQ(text_of(c, Rect{0, 1, 79, 1}).find("lib"), std::string::npos)
        << "no target column below 80";
}

// ---- the history ----

api::TransferLogEntry entry(std::string name, std::string nick, std::string result,
                            api::Direction dir = api::Direction::Download) {
    api::TransferLogEntry e;
    e.ts_ms = 1'700'000'000'000 - 3'600'000;
    e.direction = dir;
    e.nick = std::move(nick);
    e.name = std::move(name);
    e.size = 3'000'000;
    e.bytes = 3'000'000;
    e.secs = 2;
    e.result = std::move(result);
    e.room = "den";
    e.root16 = "00aa11bb22cc33dd";
    return e;
}

struct History {
    PinnedTz tz;
    AppHarness h;
    History() {
        use_snapshot_theme(*h);
        h.set_me();
        h->switch_to(h.add_room(1, "den"));
        h->open_history();
        EXPECT_EQ(h.sent(), std::vector<api::Command>{api::Command::LoadTransferLog{500}});
    }
    HistoryView& v() { return *h->panels->overlay->as<Overlay::History>()->view; }
};

TEST(HistoryFilter, FoldsAccentsFallsBackAndCaps) {
    HistoryView v;
    v.set_entries({entry("etude.pdf", "ann", "done"), entry("other", "bo", "failed"),
                   entry("x\u0301y", "cy", "done")},
                  3);
    struct Case {
        std::string filter;
        std::vector<std::size_t> want;
    };
    for (const Case& c : {Case{"ÉTUDE", {0}}, Case{"FAILED", {1}}, Case{"\u0301", {2}},
                          Case{"zzz", {}}, Case{"", {0, 1, 2}}}) {
        v.filter = c.filter;
        v.selected = 2;
        v.refilter();
        EXPECT_EQ(v.visible, c.want) << c.filter;
        EXPECT_EQ(v.selected, c.want.empty() ? 0 : std::min<std::size_t>(2, c.want.size() - 1));
    }

    History s;
    s.h.key(Key::chr(U'/'));
    for (int i = 0; i < 61; ++i)
        s.h.key(Key::chr(i == 60 ? U'z' : U'a'));
    EXPECT_EQ(s.v().filter, std::string(60, 'a'));
    s.h.key(Key::chr(U'\x07'));
    EXPECT_EQ(s.v().filter, std::string(60, 'a'));
    s.h.key(Key::of(KeyCode::Esc));
    EXPECT_TRUE(s.v().filter.empty());
    EXPECT_FALSE(s.v().filter_editing);
}

TEST(HistoryKeys, ExportAndClear) {
    History s;
    s.v().set_entries({entry("a", "ann", "done")}, 1234);
    s.h->download_dir = std::filesystem::path("/data/incoming");
    s.h.key(Key::chr(U'e'));
    ASSERT_TRUE(s.v().export_path);
    EXPECT_EQ(s.v().export_path->text(), "/data/incoming/plumtrove-transfers.csv");

    ScopedEnv home("HOME", "/home/ann");
    s.v().export_path->clear();
    s.h.type("~/out.csv");
    s.h.key(Key::of(KeyCode::Enter));
    EXPECT_FALSE(s.v().export_path);
    EXPECT_EQ(s.h.sent(), std::vector<api::Command>{api::Command::ExportTransferLog{
                              std::filesystem::path("/home/ann/out.csv")}});
    EXPECT_EQ(s.h->flash, "Exporting history to /home/ann/out.csv...");

    s.h.key(Key::chr(U'e'));
    s.v().export_path->clear();
    s.h.key(Key::of(KeyCode::Enter));
    EXPECT_EQ(s.h->flash, "Give a file name to export to.");
    EXPECT_TRUE(s.h.sent().empty());

    s.h.key(Key::chr(U'x'));
    auto* d = s.h->panels->overlay->as<Overlay::Dialog>();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->lines.at(0).second, "Clear the whole transfer history (1234 entries)?");
}

TEST(HistoryDrawing, ColumnsByWidthAndDetails) {
    History s;
    s.v().set_entries({entry("holiday-video.mkv", "alice", "done"),
                       entry("notes.txt", "bo", "failed", api::Direction::Upload)},
                      2);
    s.v().entries[1].secs = 0.4f;
    s.v().entries[1].detail = "peer went away";
    s.v().entries[0].path = std::filesystem::path("/data/incoming/holiday-video.mkv");
    Buffer b(Rect{0, 0, 100, 12});
    b.set_style(b.area(), s.h->styles.base);
    ui::Painter p(b, false);
    draw_overlay(*s.h, p, b.area(), ui::Glyphs::of(false));
    expect_golden("overlay-history-100", snapshot(b, b.area(), s.h->styles));

    struct Case {
        std::uint16_t w;
        bool when, took;
    };
    for (const Case& c : {Case{77, false, false}, Case{78, true, false}, Case{99, true, false},
                          Case{100, true, true}}) {
        Buffer n(Rect{0, 0, c.w, 11});
        ui::Painter q(n, false);
        draw_overlay(*s.h, q, n.area(), ui::Glyphs::of(false));
        EXPECT_EQ(find_text(n, "When").has_value(), c.when) << c.w;
        EXPECT_EQ(find_text(n, "Took").has_value(), c.took) << c.w;
        EXPECT_FALSE(find_text(n, "Result: ")) << "no details at h=11";
    }
}

// ---- hostile texts through a real terminal ----

class CaptureSink final : public pt_tui::Sink {
  public:
    pt_base::Status write(std::string_view bytes) override {
        out.append(bytes);
        return {};
    }
    std::string out;
};

TEST(OverlayHostile, PeerTextsNeverReachTheTerminalAsSequences) {
    const std::string evil[] = {"\x1b[2J\x1b[H", "\x1b]52;c;aGk=\x07", "\u009b31m", "\u202e rev",
                                "bell\x07\r"};
    auto all = [&](std::string base) {
        for (const auto& e : evil)
            base += e;
        return base;
    };
    AppHarness h;
    h.set_me();
    h->switch_to(h.add_room(1, "den"));

    h->open_search("x");
    auto* sv = h->panels->overlay->as<Overlay::Search>()->view.get();
    api::SearchHit hit;
    hit.name = all("n");
    hit.path = {all("p"), hit.name};
    hit.sources.resize(1);
    hit.sources[0].nick = all("k");
    hit.sources[0].share_name = all("s");
    // Raw, as the node sent them: the view stores them cleaned.
    sv->replace_results({hit}, 1, 1, 1, 1, 1, {all("note")});
    sv->editing = false;

    CaptureSink sink;
    pt_tui::Size size{120, 40};
    pt_tui::Terminal term{sink, size, [&]() -> pt_base::Result<pt_tui::Size> { return size; }};
    auto check = [&](const char* what) {
        sink.out.clear();
        ASSERT_TRUE(term.draw([&](pt_tui::Frame& f) { draw_frame(*h, f); }));
        const std::string& bytes = sink.out;
        ASSERT_TRUE(pt_text::is_valid_utf8(bytes)) << what;
        for (char32_t c : pt_text::code_points(bytes)) {
            EXPECT_FALSE(c >= 0x80 && c <= 0x9F) << what;
            EXPECT_FALSE(c == 0x202E) << what;
            EXPECT_FALSE(c < 0x20 && c != 0x1b) << what;
        }
        EXPECT_EQ(bytes.find("\x1b]"), std::string::npos) << what;
        EXPECT_EQ(bytes.find("\x1b[2J\x1b[H"), std::string::npos) << what;
        expect_display_safe(*h);
    };
    check("search");

    h->open_history();
    api::TransferLogEntry e = entry(all("f"), all("n"), all("r"));
    e.detail = all("d");
    e.root16 = all("00ff");
    e.path = std::filesystem::path(all("/p"));
    h->panels->overlay->as<Overlay::History>()->view->set_entries({e}, 1);
    check("history");

    std::vector<LogLine> lines = {
        misc_panels::parse_log_line(all("raw")),
        misc_panels::parse_log_line("{\"level\":\"" + all("l") + "\",\"message\":\"m\"}")};
    h->open_log(LogView::make(all("/log"), 10, lines));
    check("log");
}

}  // namespace
}  // namespace plumtrove::test
