/*
 * Turns a filter text into a list of directives and answers whether an event passes it. Parsing
 * merges repeated targets, then sorts by target length, and the lookup relies on both: it stops at
 * the first directive that covers the target. The first bad directive fails the whole parse, so no
 * partial filter is returned.
 */
#include "filter.hpp"

#include <algorithm>

namespace pt_log {

namespace {

std::string_view trim(std::string_view s) {
    const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && ws(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && ws(s.back()))
        s.remove_suffix(1);
    return s;
}

bool valid_target(std::string_view t) {
    if (t.empty())
        return false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
        if (word)
            continue;
        // "::" between two path segments.
        if (c == ':' && i + 1 < t.size() && t[i + 1] == ':' && i > 0 && i + 2 < t.size() &&
            t[i + 2] != ':') {
            // Steps over the second colon. "a::b" passes, while "a:b", "::a", "a::" and "a:::b"
            // are refused.
            ++i;
            continue;
        }
        return false;
    }
    return true;
}

// Whether `target` is `prefix` or lies below it in the module path.
bool covers(std::string_view prefix, std::string_view target) {
    if (prefix.empty())
        return true;
    if (!target.starts_with(prefix))
        return false;
    // The rest must be empty or start with "::", so that a shared beginning such as "pt_node" in
    // "pt_nodes" does not match.
    return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

}  // namespace

pt_base::Result<Filter> Filter::parse(std::string_view text) {
    Filter f;
    while (true) {
        const std::size_t comma = text.find(',');
        const std::string_view raw = trim(text.substr(0, comma));
        if (!raw.empty()) {
            std::string_view target;
            std::string_view level_text = raw;
            if (const auto eq = raw.find('='); eq != std::string_view::npos) {
                target = trim(raw.substr(0, eq));
                level_text = trim(raw.substr(eq + 1));
                // An empty target is refused here, so "=info" cannot pass for a bare level, which
                // is stored with an empty target.
                if (!valid_target(target)) {
                    return pt_base::fail("invalid target in directive \"" + std::string(raw) +
                                         "\"");
                }
            }
            const auto level = parse_level(level_text);
            if (!level) {
                return pt_base::fail("invalid level \"" + std::string(level_text) +
                                     "\" in directive \"" + std::string(raw) + "\"");
            }
            auto same = std::find_if(f.directives_.begin(), f.directives_.end(),
                                     [&](const Directive& d) { return d.target == target; });
            if (same != f.directives_.end()) {
                same->level = *level;
            } else {
                f.directives_.push_back({std::string(target), *level});
            }
        }
        if (comma == std::string_view::npos)
            break;
        text.remove_prefix(comma + 1);
    }
    // Length is enough to rank directives: two different prefixes covering one target cannot be
    // equally long.
    std::stable_sort(
        f.directives_.begin(), f.directives_.end(),
        [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    for (const auto& d : f.directives_)
        f.max_level_ = std::max(f.max_level_, d.level);
    return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
    // Cheap refusal before any target is compared; a filter without directives stops here because
    // its maximum stays Off.
    if (level > max_level_ || level == Level::Off)
        return false;
    for (const auto& d : directives_) {
        // The first match is final even when it refuses: with "debug,audit=off", an event for
        // "audit" never falls back to the bare "debug".
        if (covers(d.target, target))
            return level <= d.level;
    }
    return false;
}

}  // namespace pt_log
