/*
 * Exercises the set-up of logging, the records written when the program dies, and the helpers that
 * read a log folder. The filter test is plain calls: environment texts go in, then the chosen
 * text, its directives and the admit decisions are checked. Tests that set logging up call init in
 * an EXPECT_EXIT or EXPECT_DEATH child, and the parent then reads the files the child left in a
 * temporary folder. A check inside a child shows up as a distinct exit code. Where a child's log
 * lines are read after std::_Exit, it flushes the handle first, because _Exit runs no destructors
 * that could finish queued writes.
 */
#include "obs/logging.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "log.hpp"
#include "log_fixture.hpp"

namespace pt_node::obs::logging {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The tests that set logging up do it in a forked child, since set-up happens
// once per process; this binary's own process never starts a thread, which
// keeps forking safe.

using pt_test::read_file;
using pt_test::TempDir;

// A newline at the end of the file adds no empty last line, so the line counts checked below equal
// the number of records in the file.
std::vector<std::string> lines_of(const fs::path& p) {
    std::vector<std::string> out;
    std::istringstream in(read_file(p));
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// 2026-03-04T05:06:07Z
pt_log::TimePoint fixed_time() {
    // Whole days since 1970 in seconds, plus 18,367 seconds for 05:06:07; the expected log lines
    // show exactly this time in UTC.
    return pt_log::TimePoint(
        std::chrono::seconds(pt_log::days_from_civil(2026, 3, 4) * 86400 + 5 * 3600 + 6 * 60 + 7));
}

// The manual clock stays at fixed_time, which makes timestamps and the dates in file names
// predictable enough to compare whole lines. An argument of nullopt stands for a variable that is
// not set, which is different from one set to empty text.
InitOptions options(std::optional<std::string> pt_log_value,
                    std::optional<std::string> plumtrove_log = std::nullopt) {
    InitOptions o;
    o.pt_log = std::move(pt_log_value);
    o.plumtrove_log = std::move(plumtrove_log);
    o.clock = std::make_shared<pt_log::ManualClock>(fixed_time());
    return o;
}

// Both dates are the day of fixed_time, so changing that time means changing these names and the
// expected timestamps as well.
constexpr const char* kMainFile = "plumtrove.2026-03-04.log";
constexpr const char* kAuditFile = "audit.2026-03-04.log";

TEST(LoggingFilter, EnvironmentTable) {
    using pt_log::Level;
    struct Probe {
        Level level;
        std::string_view target;
        bool admitted;
    };
    // One environment and what must follow from it: the text picked from the two variables, the
    // directives that text expands to, and sample events with the decision the finished filter
    // must give.
    struct Case {
        std::optional<std::string> pt_log, plumtrove_log;
        std::string text, directives;
        std::vector<Probe> probes;
    };
    // The first variable wins when it is usable. A bare lower-case level such as "debug" expands
    // to that level for the program's own targets and "error" for the rest, while "DEBUG" is kept
    // as it stands and so applies to every target. Surrounding blanks survive in the text but are
    // trimmed before the expansion, as " warn " shows. The audit directive goes last, which is how
    // it overrides an earlier "audit=off".
    const Case cases[] = {
        {.pt_log = "debug",
         .plumtrove_log = "trace",
         .text = "debug",
         .directives = "error,pt_node=debug,pt_proto=debug,plumtrove=debug,audit=trace",
         .probes = {{Level::Debug, "pt_node::core", true},
                    {Level::Debug, "plumtrove::app", true},
                    {Level::Info, "pt_net", false},
                    {Level::Error, "pt_net", true},
                    {Level::Trace, "audit", true}}},
        {.pt_log = "DEBUG",
         .plumtrove_log = std::nullopt,
         .text = "DEBUG",
         .directives = "DEBUG,audit=trace",
         .probes = {{Level::Debug, "pt_net", true}, {Level::Trace, "pt_net", false}}},
        {.pt_log = std::nullopt,
         .plumtrove_log = "trace",
         .text = "trace",
         .directives = "error,pt_node=trace,pt_proto=trace,plumtrove=trace,audit=trace",
         .probes = {{Level::Trace, "pt_proto::wire", true}}},
        {.pt_log = std::nullopt,
         .plumtrove_log = std::nullopt,
         .text = "info",
         .directives = "error,pt_node=info,pt_proto=info,plumtrove=info,audit=trace",
         .probes = {{Level::Info, "pt_node", true}, {Level::Debug, "pt_node", false}}},
        // Set but empty counts as set: only audit events pass.
        {.pt_log = "",
         .plumtrove_log = "info",
         .text = "",
         .directives = ",audit=trace",
         .probes = {{Level::Error, "pt_node", false}, {Level::Trace, "audit", true}}},
        // Not UTF-8: as if unset.
        {.pt_log = "\xFF",
         .plumtrove_log = " warn ",
         .text = " warn ",
         .directives = "error,pt_node=warn,pt_proto=warn,plumtrove=warn,audit=trace",
         .probes = {{Level::Warn, "pt_node", true}, {Level::Info, "pt_node", false}}},
        // Audit is admitted whatever the text says about it.
        {.pt_log = "pt_node=debug,audit=off",
         .plumtrove_log = std::nullopt,
         .text = "pt_node=debug,audit=off",
         .directives = "pt_node=debug,audit=off,audit=trace",
         .probes = {{Level::Trace, "audit", true}, {Level::Error, "pt_net", false}}},
    };
    // Follows the same path as set-up: the environment gives a text, the text gives directives,
    // and the filter built from it is probed. A failed filter stops the test, since the probes
    // dereference it.
    for (const auto& c : cases) {
        const std::string text = filter_text_from_env(c.pt_log, c.plumtrove_log);
        SCOPED_TRACE(text);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(filter_directives(text), c.directives);
        auto f = make_filter(text);
        ASSERT_TRUE(f.has_value()) << f.error().message();
        for (const auto& p : c.probes) {
            EXPECT_EQ(f->enabled(p.level, p.target), p.admitted) << p.target;
        }
    }
    // A directive with an unknown level is an error that names the problem, not a filter that
    // quietly ignores the bad part.
    auto bad = make_filter("pt_node=loud");
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().message().starts_with("not a valid log level or filter: "))
        << bad.error().message();
}

std::string arch_name() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#else
    return "unknown";
#endif
}

TEST(LoggingInit, StartLineLevelChangesAndOneSetUp) {
    TempDir dir;
    const fs::path other = dir.path() / "other";
    // The exit codes 2 to 8 tell which check failed. Of the events sent here, the debug one falls
    // below the "info" fallback and the info one below the new "warn" level. The refused
    // set_level("pt_node=") must leave no trace in the files.
    EXPECT_EXIT(
        {
            // A refused filter: logging runs at "info" and shows the text as read.
            auto h = init(dir.path(), options("pt_node=loud"));
            if (!h)
                std::_Exit(2);
            if (h->level() != "pt_node=loud")
                std::_Exit(3);
            if (h->current_file() != dir.path() / kMainFile)
                std::_Exit(4);
            if (h->current_audit_file() != dir.path() / kAuditFile)
                std::_Exit(5);
            PT_DEBUG("pt_node::core", "below info");
            auto bad = h->set_level("pt_node=");
            if (bad || !bad.error().message().starts_with("not a valid log level or filter: "))
                std::_Exit(6);
            if (!h->set_level("  warn ") || h->level() != "warn")
                std::_Exit(7);
            PT_INFO("pt_node::core", "below warn");
            PT_WARN("pt_node::core", "a warning", {"n", 3});
            // Later calls return the first handle and touch no other folder.
            if (init(other, options("trace")) != h)
                std::_Exit(8);
            h->flush();
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");

    EXPECT_FALSE(fs::exists(other));
    const auto main_lines = lines_of(dir.path() / kMainFile);
    // The start line, the audit event for the level change, and the warning. A fourth line would
    // mean that a filtered event got through or that the refused level change was recorded.
    ASSERT_EQ(main_lines.size(), 3u);
    EXPECT_EQ(main_lines[0],
              "{\"timestamp\":\"2026-03-04T05:06:07.000000Z\",\"level\":\"INFO\",\"fields\":{"
              "\"message\":\"logging started\",\"version\":\"0.1.0\",\"os\":\"linux\",\"arch\":\"" +
                  arch_name() + "\",\"level\":\"pt_node=loud\"},\"target\":\"pt_node::logging\"}");
    // The new level is recorded after trimming: "  warn " was passed in and "warn" is written.
    // This INFO event passes although the level is now "warn", because audit events are admitted
    // down to trace.
    const std::string changed =
        "{\"timestamp\":\"2026-03-04T05:06:07.000000Z\",\"level\":\"INFO\",\"fields\":{"
        "\"message\":\"log level changed\",\"new_level\":\"warn\"},\"target\":\"audit\"}";
    EXPECT_EQ(main_lines[1], changed);
    EXPECT_NE(main_lines[2].find("\"message\":\"a warning\",\"n\":3"), std::string::npos);
    // The audit file is compared as a whole, so the start line and the warning must be missing
    // from it, while the main log holds the audit event too.
    EXPECT_EQ(lines_of(dir.path() / kAuditFile), std::vector<std::string>{changed});
}

// The start line is an INFO event of a pt_node target, so a level of "warn" filters it out. The
// INFO event sent to "audit" is still admitted and must come out as the same line in both files.
TEST(LoggingInit, BareWarnHidesTheStartLineButNotAudit) {
    TempDir dir;
    EXPECT_EXIT(
        {
            auto h = init(dir.path(), options(std::nullopt, "warn"));
            if (!h)
                std::_Exit(2);
            PT_INFO("audit", "limit changed", {"up_bps", 1000});
            PT_INFO("pt_node::core", "hidden");
            h->flush();
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
    const auto main_lines = lines_of(dir.path() / kMainFile);
    ASSERT_EQ(main_lines.size(), 1u);
    EXPECT_NE(main_lines[0].find("\"limit changed\""), std::string::npos);
    EXPECT_EQ(lines_of(dir.path() / kAuditFile), main_lines);
}

TEST(LoggingInit, FailsWithoutAFolder) {
    TempDir dir;
    // A regular file in the place of a parent folder makes it impossible to create the log folder
    // below it, whatever the user's rights are.
    std::ofstream(dir.path() / "file") << "x";
    EXPECT_EXIT(
        {
            auto h = init(dir.path() / "file" / "logs", options("info"));
            std::_Exit(h ? 1 : 0);
        },
        testing::ExitedWithCode(0), "");
}

// Checks the last line of `file` is a fatal-error record and returns it.
Json last_record(const fs::path& file) {
    const auto lines = lines_of(file);
    // ASSERT macros need a function that returns void, so this one records the failure and returns
    // an empty value itself; lines.back() on an empty vector would be undefined behaviour.
    EXPECT_FALSE(lines.empty()) << file;
    if (lines.empty())
        return {};
    Json rec = Json::parse(lines.back());
    std::vector<std::string> keys;
    for (const auto& [k, v] : rec.items())
        keys.push_back(k);
    // Json is the ordered variant and keeps the keys as they stand in the file, so this checks
    // their order as well as their names.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"backtrace", "level", "location", "message", "target"}));
    EXPECT_EQ(rec["level"], "ERROR");
    EXPECT_EQ(rec["target"], "panic");
    // A frame numbered 1 with an address shows that the trace goes beyond its first entry.
    EXPECT_NE(rec["backtrace"].get<std::string>().find("#1 0x"), std::string::npos);
    return rec;
}

[[noreturn]] void panic_in_queue() {
    pt_log::panic("the queue went negative");
}
// Must stay directly below the function: __LINE__ gives the line of this constant, and two lines
// up is the panic call. A line added in between would make the location check fail.
constexpr int kPanicLine = __LINE__ - 2;

TEST(LoggingDeathTest, PanicRecordGoesToTheMainLog) {
    TempDir dir;
    // The child does not flush before it panics, yet the parent expects the start line and the
    // panic event ahead of the final record. The panic path itself therefore has to get queued
    // lines out before it appends the record. The empty pattern accepts any error output.
    EXPECT_DEATH(
        {
            auto h = init(dir.path(), options("info"));
            if (!h)
                std::_Exit(2);
            panic_in_queue();
        },
        "");
    const auto lines = lines_of(dir.path() / kMainFile);
    ASSERT_EQ(lines.size(), 3u);  // started, the panic event, the record
    const Json event = Json::parse(lines[1]);
    EXPECT_EQ(event["fields"]["message"], "the program panicked");
    EXPECT_EQ(event["fields"]["panic_message"], "the queue went negative");
    EXPECT_EQ(event["target"], "panic");
    EXPECT_EQ(event["level"], "ERROR");
    const Json rec = last_record(dir.path() / kMainFile);
    EXPECT_EQ(rec["message"], "the queue went negative");
    const std::string location = rec["location"];
    EXPECT_TRUE(location.ends_with("logging_test.cpp:" + std::to_string(kPanicLine))) << location;
    // The event and the record must carry the same trace text, although they reach the file by
    // different routes.
    EXPECT_EQ(rec["backtrace"], event["fields"]["backtrace"]);
    // The separate panic file is a fallback for when there is no main log, so it must not appear
    // here.
    EXPECT_FALSE(fs::exists(dir.path() / "panic.log"));
}

TEST(LoggingDeathTest, UncaughtExceptionAndSignals) {
    {
        TempDir dir;
        EXPECT_DEATH(
            {
                if (!init(dir.path(), options("info")))
                    std::_Exit(2);
                // Nothing catches on a thread of its own.
                std::thread([] { throw std::runtime_error("no handler for this"); }).join();
            },
            "no handler for this");
        const Json rec = last_record(dir.path() / kMainFile);
        EXPECT_EQ(rec["message"], "no handler for this");
        // An uncaught exception does not say where it was thrown, so the record holds this
        // placeholder where a panic has a file and line.
        EXPECT_EQ(rec["location"], "<unknown>:0");
    }
    {
        TempDir dir;
        EXPECT_DEATH(
            {
                auto h = init(dir.path(), options("info"));
                if (!h)
                    std::_Exit(2);
                // The signal path cannot wait for the writer: let it finish first.
                h->flush();
                std::raise(SIGSEGV);
            },
            "");
        const Json rec = last_record(dir.path() / kMainFile);
        EXPECT_EQ(rec["message"], "fatal signal 11 (SIGSEGV)");
    }
}

TEST(LoggingDeathTest, PanicLogWhenNoMainLogExists) {
    TempDir dir;
    // The flush lets the writer finish before the file is deleted, so the panic finds a folder
    // without a main log.
    EXPECT_DEATH(
        {
            auto h = init(dir.path(), options("info"));
            if (!h)
                std::_Exit(2);
            h->flush();
            fs::remove(dir.path() / kMainFile);
            pt_log::panic("after the logs were deleted");
        },
        "");
    const Json rec = last_record(dir.path() / "panic.log");
    EXPECT_EQ(rec["message"], "after the logs were deleted");
    // Writing the panic record must not bring the deleted main log back.
    EXPECT_FALSE(fs::exists(dir.path() / kMainFile));
}

TEST(NewestWithPrefix, PicksTheLastWritten) {
    TempDir dir;
    // A missing folder and a folder without a match give the same answer, with no exception for
    // the caller to handle.
    EXPECT_EQ(newest_with_prefix(dir.path() / "none", "audit"), std::nullopt);
    EXPECT_EQ(newest_with_prefix(dir.path(), "audit"), std::nullopt);

    const auto now = fs::file_time_type::clock::now();
    // Ages are counted back from one shared moment, so two files made with the same age have equal
    // times. The time is set after the write, which would otherwise stamp the file with the
    // current time.
    const auto make = [&](const char* name, int age_s) {
        std::ofstream(dir.path() / name) << "x";
        fs::last_write_time(dir.path() / name, now - std::chrono::seconds(age_s));
    };
    // The two newest files must lose: one has the right prefix but ends in .txt, the other has a
    // different prefix. Of the two left, the one aged 50 seconds beats the one aged 100, although
    // its name has the earlier date.
    make("audit.2026-01-09.log", 100);  // later date, written earlier
    make("audit.2026-01-02.log", 50);
    make("audit.2026-01-01.txt", 1);
    make("plumtrove.2026-01-01.log", 0);
    EXPECT_EQ(newest_with_prefix(dir.path(), "audit"), dir.path() / "audit.2026-01-02.log");

    // Equal times: the one the listing gives later.
    make("audit.2026-01-03.log", 50);
    // The order of a directory listing is unspecified, so the expected winner of the tie is found
    // by walking the same unchanged folder rather than written down.
    std::optional<fs::path> last;
    for (const auto& e : fs::directory_iterator(dir.path())) {
        const auto n = e.path().filename().string();
        if (n == "audit.2026-01-02.log" || n == "audit.2026-01-03.log")
            last = e.path();
    }
    EXPECT_EQ(newest_with_prefix(dir.path(), "audit"), last);
}

TEST(TailLines, SizeBoundaries) {
    TempDir dir;
    const auto make = [&](const char* name, std::size_t size) {
        // Numbered 9-byte lines ("%08zu\n"), the last one cut to fit.
        std::string data;
        for (std::size_t i = 0; data.size() < size; ++i) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "%08zu\n", i);
            data += buf;
        }
        // The loop overshoots by up to 8 bytes and this cuts the excess: for 524,288 bytes it
        // builds 58,255 lines, or 524,295 bytes, and drops 7.
        data.resize(size);
        std::ofstream(dir.path() / name, std::ios::binary) << data;
        return dir.path() / name;
    };
    // Exactly the window: the whole file, first line kept.
    const auto exact = make("exact.log", 524'288);
    // The line limit is far above the number of lines in the file, so the size window alone
    // decides what comes back.
    auto all = tail_lines(exact, 1'000'000);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front(), "00000000");
    EXPECT_EQ(all.size(), 58'255u);  // 58,254 whole lines and 2 bytes of the next
    EXPECT_EQ(all.back(), "00");

    // Larger: only the last 512 KiB, and the line cut by the window dropped.
    const auto big = make("big.log", 600'000);
    all = tail_lines(big, 1'000'000);
    // The window starts at byte 75,712 = 8,412 lines of 9 bytes + 4 bytes in.
    EXPECT_EQ(all.front(), "00008413");
    const auto last3 = tail_lines(big, 3);
    // 600,000 bytes are 66,666 whole lines and 6 bytes, so the last entry is the first six digits
    // of "00066666". An unfinished last line is returned and counts towards the limit.
    EXPECT_EQ(last3, (std::vector<std::string>{"00066664", "00066665", "000666"}));
    EXPECT_TRUE(tail_lines(big, 0).empty());

    // A carriage return before the newline is dropped, the invalid byte becomes U+FFFD (EF BF BD),
    // the empty line is kept, and the final newline adds no entry.
    std::ofstream(dir.path() / "crlf.log", std::ios::binary) << "a\r\nb\xFF\r\n\nc\n";
    EXPECT_EQ(tail_lines(dir.path() / "crlf.log", 10),
              (std::vector<std::string>{"a", "b\xEF\xBF\xBD", "", "c"}));
    EXPECT_TRUE(tail_lines(dir.path() / "missing.log", 10).empty());
}

}  // namespace
}  // namespace pt_node::obs::logging
