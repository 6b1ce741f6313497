/*
 * Pins down the filter language: which texts Filter::parse accepts, and what the parsed filter
 * then decides for a level and a target. One table pairs valid filters with an event and the
 * expected answer, a second list holds texts that must be refused with a message, and the last
 * test checks the summary given by max_level(). Filters are built and asked directly, with no
 * dispatch involved.
 */
#include "filter.hpp"

#include <gtest/gtest.h>

namespace pt_log {
namespace {

TEST(Filter, DirectivesDecide) {
    struct Case {
        std::string_view filter;
        Level level;
        std::string_view target;
        bool admitted;
    };
    // Each row is one question to a freshly parsed filter. With
    // "pt_node::core=warn,pt_node=trace", both directives cover pt_node::core::dial; the longer
    // one decides, and Info (3) exceeds Warn (2), so it is refused. Only pt_node=trace covers
    // pt_node::store, so even Trace (5) passes there.
    const Case cases[] = {
        // A bare level covers every target.
        {.filter = "info", .level = Level::Info, .target = "pt_net", .admitted = true},
        {.filter = "info", .level = Level::Debug, .target = "pt_net", .admitted = false},
        {.filter = "INFO", .level = Level::Info, .target = "x", .admitted = true},
        {.filter = "DeBuG", .level = Level::Debug, .target = "x", .admitted = true},
        // The most specific directive wins, whatever the order.
        {.filter = "error,pt_node=debug",
         .level = Level::Debug,
         .target = "pt_node::core",
         .admitted = true},
        {.filter = "error,pt_node=debug",
         .level = Level::Info,
         .target = "pt_net",
         .admitted = false},
        {.filter = "pt_node::core=warn,pt_node=trace",
         .level = Level::Info,
         .target = "pt_node::core",
         .admitted = false},
        {.filter = "pt_node::core=warn,pt_node=trace",
         .level = Level::Info,
         .target = "pt_node::core::dial",
         .admitted = false},
        {.filter = "pt_node::core=warn,pt_node=trace",
         .level = Level::Trace,
         .target = "pt_node::store",
         .admitted = true},
        // A target covers what lies below it in the module path, not names
        // that merely start the same.
        {.filter = "pt_node=trace", .level = Level::Error, .target = "pt_nodes", .admitted = false},
        {.filter = "pt_node=trace", .level = Level::Error, .target = "pt_node", .admitted = true},
        // Nothing covers the target: not logged.
        {.filter = "audit=trace", .level = Level::Error, .target = "pt_node", .admitted = false},
        {.filter = ",audit=trace", .level = Level::Trace, .target = "audit", .admitted = true},
        {.filter = "", .level = Level::Error, .target = "audit", .admitted = false},
        // Later directives for the same target replace earlier ones.
        {.filter = "audit=off,info,audit=trace",
         .level = Level::Trace,
         .target = "audit",
         .admitted = true},
        {.filter = "audit=trace,audit=off",
         .level = Level::Error,
         .target = "audit",
         .admitted = false},
        {.filter = "trace,error", .level = Level::Warn, .target = "x", .admitted = false},
        {.filter = "off", .level = Level::Error, .target = "x", .admitted = false},
        {.filter = " warn , pt_proto = debug ",
         .level = Level::Debug,
         .target = "pt_proto",
         .admitted = true},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message, as all rows share the same assertions.
        SCOPED_TRACE(std::string(c.filter) + " / " + std::string(c.target));
        auto f = Filter::parse(c.filter);
        // Ends the test on a filter that does not parse, because the next line dereferences the
        // result; a wrong decision there still lets the remaining rows run.
        ASSERT_TRUE(f.has_value()) << f.error().message();
        EXPECT_EQ(f->enabled(c.level, c.target), c.admitted);
    }
}

TEST(Filter, RefusesBadDirectives) {
    // Level names must match in full, so "warning" fails although "warn" is valid. Blanks around a
    // name or level are accepted in the table above, but one inside a target, as in "pt node", is
    // not. Stray colons and an empty side of the equals sign are refused too.
    for (std::string_view bad : {"loud", "pt_node=loud", "=info", "pt node=info", "a:::b=info",
                                 "pt_node:=info", "warning", "info=", "::x=info"}) {
        SCOPED_TRACE(std::string(bad));
        auto f = Filter::parse(bad);
        // Must stop here if parsing succeeded, since error() may be read only when there is no
        // value.
        ASSERT_FALSE(f.has_value());
        EXPECT_FALSE(f.error().message().empty());
    }
}

TEST(Filter, MaxLevel) {
    // The most verbose directive counts, even if it covers a single target: Debug (4) outranks the
    // bare Error (1).
    EXPECT_EQ(Filter::parse("error,pt_node=debug")->max_level(), Level::Debug);
    EXPECT_EQ(Filter::parse("")->max_level(), Level::Off);
    // A default-constructed filter behaves like the empty text and admits nothing.
    EXPECT_EQ(Filter().max_level(), Level::Off);
}

}  // namespace
}  // namespace pt_log
