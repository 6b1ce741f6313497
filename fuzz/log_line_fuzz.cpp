// Log lines as the log viewer reads them: the node writes JSON lines, but
// the file at the log path can hold anything. Every field comes out
// display-safe within its cap, and a line never fails to parse.
#include "app/misc_panels.hpp"
#include "fuzz.hpp"
#include "grapheme.hpp"
#include "names.hpp"

namespace {

bool safe_within(const std::string& s, std::size_t cap) {
    return pt_proto::names::display_safe(s, s.size() + 1) == s &&
           pt_text::count_graphemes(s, cap + 1) <= cap;
}

void run(pt_fuzz::ByteView in) {
    const plumtrove::misc_panels::LogLine l =
        plumtrove::misc_panels::parse_log_line(pt_fuzz::text_of(in));
    PT_FUZZ_CHECK(safe_within(l.time, 8));
    PT_FUZZ_CHECK(safe_within(l.level, 8) && !l.level.empty());
    PT_FUZZ_CHECK(safe_within(l.target, 40));
    // The message (300) and at most six "key=value" fields (20 + 1 + 60).
    PT_FUZZ_CHECK(safe_within(l.message, 800));
}

std::vector<pt_fuzz::Bytes> seeds() {
    return {
        pt_fuzz::to_bytes(R"({"timestamp":"2026-12-18T07:15:03.123Z","level":"info",)"
                          R"("target":"pt_node::core","fields":{"message":"started","port":4}})"),
        pt_fuzz::to_bytes(R"({"ts":"10:00","level":"warn","message":"top","fields":)"
                          R"({"a":[1,{"b":null}],"c":"\u001b[2J","d":1.5e300,"e":true}})"),
        pt_fuzz::to_bytes("plain text \x1b]0;x\x07 \xe2\x80\xae"),
        pt_fuzz::to_bytes(
            "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]"),
    };
}

}  // namespace

const pt_fuzz::Target pt_fuzz::target{
    .name = "log_line",
    .seeds = seeds,
    .run = run,
    .max_alloc = 1 << 20,
    .max_len = 8 << 10,
    .tokens = {"{", "}", "[", "]", "\"", ":", ",", "\"fields\"", "\"message\"", "\"level\"",
               "\"timestamp\"", "\"target\"", "\\u001b", "T", "null", "true", "1e999"},
};
