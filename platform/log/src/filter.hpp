// The level filter: which events are logged.
//
// A filter text is a comma-separated list of directives, each either a level
// ("info"), which applies to every target, or a target and a level joined by
// '=' ("pt_node::core=debug"), which applies to that target and every target
// below it in the module path ("pt_node" covers "pt_node::core" but not
// "pt_nodes"). Levels are case-insensitive: trace, debug, info, warn, error,
// off. The most specific directive covering an event's target decides; a
// later directive for the same target replaces an earlier one; an event that
// no directive covers is not logged. Empty directives are skipped, so "" and
// ",audit=trace" are valid.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "log.hpp"

namespace pt_log {

class Filter {
  public:
    // Admits nothing.
    Filter() = default;

    // Refuses a directive with an unknown level, an empty target before '='
    // or a target that is not a module path (letters, digits, '_', '-', '.'
    // and "::" separators), naming the directive.
    static pt_base::Result<Filter> parse(std::string_view text);

    bool enabled(Level level, std::string_view target) const;
    // The most verbose level any directive admits: events above it can be
    // refused without looking at their target.
    Level max_level() const { return max_level_; }

  private:
    struct Directive {
        std::string target;  // empty for the bare level
        Level level;
    };
    // Most specific first: longer targets before shorter ones, the bare level last.
    std::vector<Directive> directives_;
    Level max_level_ = Level::Off;
};

}  // namespace pt_log
