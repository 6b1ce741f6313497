/*
 * Runs events through a Dispatch with two in-memory outputs and compares the lines that come out.
 * The first test feeds the dispatch directly and checks which output gets which event. The second
 * goes through the logging macros and the process-wide dispatch, to check that call sites give up
 * cached answers after an install or a filter change. Lines are written on background threads, so
 * each test flushes before it reads an output.
 */
#include "dispatch.hpp"

#include <gtest/gtest.h>

#include "log_fixture.hpp"

namespace pt_log {
namespace {

using testing::MemoryOutput;

struct Rig {
    // Borrowed pointers: the writers handed to the dispatch own both outputs, so these are good
    // only while it lives.
    MemoryOutput* main_out;
    MemoryOutput* audit_out;
    std::shared_ptr<Dispatch> dispatch;

    explicit Rig(std::string_view filter) {
        auto m = std::make_unique<MemoryOutput>();
        auto a = std::make_unique<MemoryOutput>();
        main_out = m.get();
        audit_out = a.get();
        std::vector<Sink> sinks;
        sinks.push_back({.format = Format::Json,
                         .only_target = "",
                         .writer = std::make_shared<BackgroundWriter>(std::move(m))});
        sinks.push_back({.format = Format::Json,
                         .only_target = "audit",
                         .writer = std::make_shared<BackgroundWriter>(std::move(a))});
        // The filter text must be one that parses, since the result is dereferenced here. The
        // clock stands at 86400 seconds, one day after the epoch, hence 1970-01-02T00:00:00 in the
        // expected lines.
        dispatch = std::make_shared<Dispatch>(
            *Filter::parse(filter), std::move(sinks),
            std::make_shared<ManualClock>(TimePoint(std::chrono::seconds(86400))));
    }
    void log(Level level, std::string_view target, std::string_view msg) {
        if (dispatch->enabled(level, target)) {
            dispatch->log(Event{.time = dispatch->clock().now(),
                                .level = level,
                                .target = target,
                                .message = msg,
                                .fields = {}});
        }
    }
};

TEST(Dispatch, AuditEventsGoToBothFilesOthersOnlyToMain) {
    Rig rig("warn,audit=trace");
    rig.log(Level::Info, "audit", "limit changed");
    rig.log(Level::Warn, "pt_node::core", "slow peer");
    rig.log(Level::Info, "pt_node::core", "dropped by the filter");
    // "auditor" does not lie below "audit", so the bare warn decides; Info (3) is above Warn (2),
    // and neither output gets the line.
    rig.log(Level::Info, "auditor", "not the audit target");
    ASSERT_TRUE(rig.dispatch->flush());
    const std::string audit_line =
        "{\"timestamp\":\"1970-01-02T00:00:00.000000Z\",\"level\":\"INFO\",\"fields\":"
        "{\"message\":\"limit changed\"},\"target\":\"audit\"}\n";
    EXPECT_EQ(rig.main_out->text(),
              audit_line +
                  "{\"timestamp\":\"1970-01-02T00:00:00.000000Z\",\"level\":\"WARN\",\"fields\":"
                  "{\"message\":\"slow peer\"},\"target\":\"pt_node::core\"}\n");
    EXPECT_EQ(rig.audit_out->text(), audit_line);
}

// The only test in this binary that installs the process-wide dispatch.
TEST(Dispatch, MacrosFollowTheInstalledFilter) {
    Rig rig("info");
    // Each lambda holds one macro and thus one static call site, so a cached answer carries over
    // from one call to the next.
    auto log_debug = [] { PT_DEBUG("pt_rt::pool", "debug line", {"n", 1}); };
    auto log_info = [] { PT_INFO("pt_rt::pool", "info line"); };

    log_info();  // nothing installed yet: refused and cached as such
    ASSERT_TRUE(install(rig.dispatch));
    EXPECT_FALSE(install(rig.dispatch));
    log_info();
    log_debug();
    rig.dispatch->set_filter(*Filter::parse("pt_rt=debug"));
    log_debug();
    ASSERT_TRUE(rig.dispatch->flush());

    const std::string text = rig.main_out->text();
    // Four macro calls, two lines: the first info came before the install, and the first debug was
    // refused under "info".
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
    EXPECT_NE(text.find("\"message\":\"info line\""), std::string::npos);
    EXPECT_NE(text.find("\"message\":\"debug line\",\"n\":1"), std::string::npos);
    EXPECT_TRUE(enabled(Level::Debug, "pt_rt::pool"));
    EXPECT_FALSE(enabled(Level::Debug, "pt_net"));
}

}  // namespace
}  // namespace pt_log
