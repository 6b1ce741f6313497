/*
 * Checks what a node tells its user about itself: the diagnostics report, the transfer records and
 * the events that describe its logs. The early tests run the redaction and the choice of log lines
 * on plain strings; later ones build a whole report from a node and save it to a file.
 * ReportFixture puts the node's home and log folder in one temporary folder, so log lines can
 * contain the very path the report has to hide. Tests of events call the emitting function and
 * then drain the node's queue to see what came out.
 */
#include "obs/report.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "conn/net_settings.hpp"
#include "core_fixture.hpp"
#include "exec/diagnostics.hpp"
#include "node_testing.hpp"
#include "obs/logging.hpp"
#include "transfer/history.hpp"

namespace pt_node::obs {
namespace {

namespace fs = std::filesystem;
using core::emit_log_info;
using exec::build_report;
using exec::diagnostics;
using pt_test::read_file;
using pt_test::write_file;
using store::testing::names_in;
using testing::CoreFixture;
using transfer::emit_transfer_log;
using transfer::tlog_end;
using transfer::tlog_start;
using transfer::TransferNote;

// The longest stretch of base32 letters in the repeated pattern is six, "234567" or "abcdef", so a
// run that is too short to count as a key cannot be caught by the base32 rule instead.
std::string hex_run(std::size_t n) {
    // 0, 1, 8 and 9 recur, so no 26 base32 letters come in a row.
    const std::string digits = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s.push_back(digits[i % digits.size()]);
    return s;
}

// Exactly 26 characters, the shortest base32 run that is redacted. Joined to itself it gives the
// 52-letter case, and cut by one it gives the longest run that stays.
const std::string kSecret26 = "JBOTL6MXPAES5OKMTVIIR4YTWW";

TEST(ReportFilterTest, RedactsKeysCodesAndSecrets) {
    struct Case {
        const char* name;
        std::string in;
        std::string want;
    };
    // Cases come in pairs around each limit: 63 against 64 hex digits, 25 against 26 base32
    // letters. A longer run is swallowed whole, so "ab" and 70 digits give one marker with nothing
    // left over. A code ends at the blank or comma after it, but its '=' padding goes too. The
    // digit 8 is not in the base32 alphabet and splits 26 letters into two runs of 13, both too
    // short.
    const Case cases[] = {
        {"63 hex digits stay", "x " + hex_run(63) + " y", "x " + hex_run(63) + " y"},
        {"64 hex digits go", "x " + hex_run(64) + " y", "x <redacted-key> y"},
        {"ab and 70 digits are one run", "ab" + hex_run(70) + " z", "<redacted-key> z"},
        {"128-digit signature", hex_run(128), "<redacted-key>"},
        {"invite code", "join pt1:abcdefghijklmnop234567 now", "join <redacted-code> now"},
        {"server code, upper case", "PTS1:MFRGGZDFMZTWQ2LK=, ok", "<redacted-code>, ok"},
        {"code prefix alone", "pt1: x", "<redacted-code> x"},
        {"26 base32 letters", "s=" + kSecret26 + ".", "s=<redacted>."},
        {"52 base32 letters", kSecret26 + kSecret26, "<redacted>"},
        {"25 letters stay", kSecret26.substr(0, 25), kSecret26.substr(0, 25)},
        {"fingerprint groups stay", "abcd efgh ijkl mnop qrst uvwx yz23 4567",
         "abcd efgh ijkl mnop qrst uvwx yz23 4567"},
        {"a digit 8 breaks a run", "ABCDEFGHIJKLM8NOPQRSTUVWXYZ", "ABCDEFGHIJKLM8NOPQRSTUVWXYZ"},
    };
    // Without a home folder to replace, the patterns alone account for the result.
    const ReportFilter filter(std::nullopt);
    for (const auto& c : cases)
        EXPECT_EQ(filter.apply(c.in), c.want) << c.name;
}

TEST(ReportFilterTest, ReplacesHomeEscapedAndPlainInAnyCase) {
    // Matching ignores case and goes on after the end of the last match, so "aaaa" holds "aa"
    // twice, not three times.
    EXPECT_EQ(replace_home("at /Home/Ann/x and /home/ann", "/home/ann"), "at ~/x and ~");
    EXPECT_EQ(replace_home("aaaa", "aa"), "~~");
    // A home with backslashes, as JSON log lines write it.
    const ReportFilter filter(fs::path("C:\\Users\\Ann"));
    // The home is found both with the doubled backslashes of JSON and with single ones. Only the
    // home itself is replaced; what follows keeps its own escaping, so the JSON line stays valid.
    EXPECT_EQ(filter.apply(R"({"p":"c:\\users\\ANN\\x"} C:\Users\ann\y)"), R"({"p":"~\\x"} ~\y)");
}

TEST(ReportFilterTest, SelectsTheNewest300NodeLines) {
    std::vector<std::string> lines;
    for (int i = 0; i < 400; ++i)
        lines.push_back(R"({"target":"pt_node::core","n":)" + std::to_string(i) + "}");
    // Three lines that must be left out: a foreign target, text that is not JSON, and an object
    // without a target. They sit among the newest lines on purpose: taking the last 300 lines
    // before filtering would leave 297, while filtering first gives numbers 100 to 399.
    lines.insert(lines.begin() + 350, R"({"target":"hyper","n":-1})");
    lines.insert(lines.begin() + 351, "not json");
    lines.insert(lines.begin() + 352, R"({"n":-2})");
    auto picked = select_log_lines(lines);
    ASSERT_EQ(picked.size(), 300u);
    EXPECT_EQ(picked.front(), R"({"target":"pt_node::core","n":100})");
    EXPECT_EQ(picked.back(), R"({"target":"pt_node::core","n":399})");
}

// A log folder with one main log of synthetic lines, and a node whose home
// folder holds it.
struct ReportFixture {
    // The handle is made directly and has no writers, so the log file holds exactly the lines
    // given here. It is written after the node is built, which is early enough because the report
    // reads it when asked.
    explicit ReportFixture(const std::vector<std::string>& log_lines)
        : log_dir(make_dir()),
          f({.env = {{"HOME", home.path().string()}},
             .download_override = home.path() / "Incoming",
             .no_endpoint = true,
             .log = std::make_shared<logging::LogHandle>(
                 log_dir, nullptr, "info",
                 std::vector<std::shared_ptr<pt_log::BackgroundWriter>>{})}) {
        std::string text;
        for (const auto& l : log_lines)
            text += l + "\n";
        write_file(log_dir / "plumtrove.2024-01-01.log", text);
    }
    fs::path make_dir() {
        fs::create_directories(home.path() / "logs");
        return home.path() / "logs";
    }
    // Members are built in the order they are declared: make_dir needs home, and the node needs
    // both home and log_dir. Reordering them would use a member before it exists. On the way out
    // the node goes first, while its folder is still there.
    pt_test::TempDir home{"pt_home_"};
    fs::path log_dir;
    CoreFixture f;
};

// Changes ASCII letters only, enough to give the home path a different case from the one the node
// knows.
std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

TEST(DiagnosticsTest, ReportMatchesTheGoldenFile) {
    // Starts with an empty log because the lines below contain the home path, which is known only
    // once the fixture exists.
    ReportFixture rf({});
    const std::string home = rf.home.path().string();
    // Every kind of content the report has to deal with: the home in both cases, long and short
    // hex runs, both kinds of code, single and doubled secrets, targets that are kept or dropped,
    // and a line that is not JSON.
    const std::vector<std::string> lines = {
        R"({"target":"pt_node::core","msg":"opened )" + upper(home) + R"(/data"})",
        R"({"target":"pt_node::store","msg":"wrote )" + home + R"(/data/state.json"})",
        R"({"target":"pt_node::core","key":")" + hex_run(64) + R"("})",
        R"({"target":"pt_proto::room","id":")" + hex_run(63) + R"("})",
        R"({"target":"plumtrove::app","x":"ab)" + hex_run(70) + R"( end"})",
        R"({"target":"hyper::client","msg":"a foreign line"})",
        R"({"target":"audit","msg":"refused","peer":"1a2b3c4d5e"})",
        R"({"target":"panic","msg":"boom"})",
        "not a json line",
        R"({"target":"pt_node::rooms","msg":"invite pt1:mfrggzdfmztwq2lknnwg23tpobyxe43uov3ho6dzpi"})",
        R"({"target":"pt_node::dir","msg":"server PTS1:MFRGGZDFMZTWQ2LK"})",
        R"({"target":"pt_node::core","secret":")" + kSecret26 + R"("})",
        R"({"target":"pt_node::core","key":")" + kSecret26 + kSecret26 + R"("})",
    };
    std::string text;
    for (const auto& l : lines)
        text += l + "\n";
    write_file(rf.log_dir / "plumtrove.2024-01-01.log", text);

    std::string report = build_report(*rf.f.core);
    // The key is made afresh for each run: its short form is masked.
    const std::string me = "me (short id)  " + conn::to_net_key(rf.f.core->public_key).short_str();
    // Has to stop the test: with no match, find returns npos and the replace below would throw.
    ASSERT_NE(report.find(me), std::string::npos) << report;
    report.replace(report.find(me), me.size(), "me (short id)  <me>");
    // These two checks do not depend on the golden file, so renewing that file cannot let a home
    // path or a secret slip in.
    EXPECT_EQ(report.find(home), std::string::npos);
    EXPECT_EQ(report.find(kSecret26), std::string::npos);
    EXPECT_EQ(report, read_file(fs::path(PT_TESTDATA_DIR) / "diagnostics-report.txt")) << report;
}

TEST(DiagnosticsTest, WithoutLoggingSaysSo) {
    CoreFixture f({.no_endpoint = true});
    const std::string report = build_report(*f.core);
    EXPECT_TRUE(report.ends_with("\n(logging is not active in this process)\n")) << report;
}

TEST(DiagnosticsTest, WritesThroughATemporaryFile) {
    ReportFixture rf({R"({"target":"pt_node::core","msg":"hello"})"});
    auto& core = *rf.f.core;
    // A folder of its own, so that listing it shows the report and any temporary file left beside
    // it, and nothing else.
    const fs::path dir = rf.home.path() / "out";
    fs::create_directories(dir);
    const fs::path target = dir / "plumtrove-diagnostics.txt";

    // An existing target is replaced.
    write_file(target, "old");
    ASSERT_TRUE(diagnostics(core, target));
    EXPECT_TRUE(read_file(target).starts_with("# Plumtrove diagnostics"));
    EXPECT_NE(read_file(target).find(R"("msg":"hello")"), std::string::npos);
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"plumtrove-diagnostics.txt"});

    // A refused rename leaves the target as it was and no temporary file.
    write_file(target, "old");
    int attempts = 0;
    // Stands in for the file system: the rename fails with EACCES each time, and the empty sleep
    // lets the retries run without waiting.
    pt_base::RenameOps refuse{.rename =
                                  [&](const fs::path&, const fs::path&) {
                                      ++attempts;
                                      return EACCES;
                                  },
                              .sleep = [](std::chrono::milliseconds) {}};
    auto r = diagnostics(core, target, refuse);
    ASSERT_FALSE(r);
    // The write gives up after five refused renames and hands the last system error to the caller.
    EXPECT_EQ(attempts, 5);
    EXPECT_EQ(r.error().os_code(), EACCES);
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"plumtrove-diagnostics.txt"});

    // A missing folder fails and leaves nothing.
    ASSERT_FALSE(diagnostics(core, rf.home.path() / "missing" / "report.txt"));
    EXPECT_FALSE(fs::exists(rf.home.path() / "missing"));
}

TEST(TransferReportTest, EndLevelsAndHistoryLines) {
    auto* log = testing::LogCapture::get();
    ASSERT_NE(log, nullptr);
    CoreFixture f({.no_endpoint = true});
    auto& core = *f.core;
    // A room the node has no record of gives an empty room name, and download = false becomes
    // "up". The history keeps the first 8 bytes of the root as 16 hex digits, here "abcd" followed
    // by twelve zeros.
    const TransferNote note{.name = "docs/a.txt",
                            .id = 7,
                            .peer = core.public_key,
                            .size = 10,
                            .room = {},
                            .root = {0xab, 0xcd},
                            .download = false};
    tlog_start(core, note);
    tlog_end(core, note, 4, 1.5f, "failed", "peer went away", std::nullopt);
    tlog_end(core, note, 10, 2.0f, "paused", "", std::string("/x/a.txt"));
    // The result decides the level: "failed" is a warning, while "paused" is an ordinary event.
    EXPECT_TRUE(log->has_line({"\"WARN\"", "transfer ended", "\"result\":\"failed\""}));
    EXPECT_TRUE(log->has_line({"\"INFO\"", "transfer ended", "\"result\":\"paused\""}));
    EXPECT_TRUE(log->has_line({"\"INFO\"", "transfer started", "\"dir\":\"up\""}));

    auto all = core.transfer_log->all();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].t, "start");
    EXPECT_EQ(all[0].run, core.run);
    EXPECT_EQ(all[0].nick, "ann");
    EXPECT_EQ(all[0].root16, "abcd000000000000");
    EXPECT_EQ(all[0].room, "");  // no record of that room
    EXPECT_EQ(all[1].detail, "peer went away");
    EXPECT_EQ(all[2].path, std::optional<std::string>("/x/a.txt"));

    // Empties the queue first, so that the single event counted below is the one from
    // emit_transfer_log.
    f.drain();
    emit_transfer_log(core, 50);
    auto events = f.drain();
    ASSERT_EQ(events.size(), 1u);
    const auto* tl = events[0].as<api::Event::TransferLog>();
    ASSERT_NE(tl, nullptr);
    // Three records were written, but the start record is not a row: total and rows cover the two
    // ends.
    EXPECT_EQ(tl->total, 2u);
    ASSERT_EQ(tl->rows.size(), 2u);
}

TEST(TransferReportTest, LogInfoOnlyWithLogging) {
    CoreFixture f({.no_endpoint = true});
    // A node without a log handle sends nothing at all, rather than an event with empty paths.
    emit_log_info(*f.core);
    EXPECT_TRUE(f.drain().empty());

    ReportFixture rf({});
    emit_log_info(*rf.f.core);
    auto events = rf.f.drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], api::Event(api::Event::LogInfo{
                             rf.log_dir, rf.log_dir / "plumtrove.2024-01-01.log", "info"}));
}

}  // namespace
}  // namespace pt_node::obs
