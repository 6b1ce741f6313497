// The diagnostics report's handling of log lines, which hold whatever a log
// file holds (peer-supplied names, damaged lines): picking the node's lines
// never crashes, and the filtered text never holds a run of 64 hex digits,
// a run of 26 base32 letters or a readable invite or server code.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz.hpp"
#include "obs/report.hpp"

namespace {

// The peer value is exactly 64 hex digits and the third seed opens with exactly 26 base32 letters,
// so both sit right at the limits that run() checks.
std::vector<pt_fuzz::Bytes> seeds() {
    return {
        pt_fuzz::to_bytes(R"({"target":"pt_node::core","msg":"opened /home/ann/data"})"
                          "\n"
                          R"({"target":"audit","peer":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"})"),
        pt_fuzz::to_bytes(R"({"target":"pt_node::rooms","msg":"pt1:mfrggzdfmztwq2lknnwg23tp PTS1:MFRG"})"),
        pt_fuzz::to_bytes("JBSWY3DPEHPK3PXPJBSWY3DPEH ab0123456789abcdef"),
    };
}

// Any character the predicate rejects resets the count, so "ab-cde" with hex gives 3, and an empty
// string gives 0.
std::size_t longest_run(const std::string& s, bool (*in)(char)) {
    std::size_t best = 0, cur = 0;
    for (char c : s) {
        cur = in(c) ? cur + 1 : 0;
        best = std::max(best, cur);
    }
    return best;
}

bool hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Both cases count, so a run of mixed case is one run; 0, 1, 8 and 9 end it.
bool b32(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7');
}

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

void run(pt_fuzz::ByteView in) {
    const std::string text(pt_fuzz::text_of(in));
    std::vector<std::string> lines;
    std::size_t start = 0;
    // With <=, empty input still yields one empty line, and "a\n" yields "a" and "".
    while (start <= text.size()) {
        const auto nl = text.find('\n', start);
        lines.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        if (nl == std::string::npos)
            break;
        start = nl + 1;
    }
    const auto picked = pt_node::obs::select_log_lines(lines);
    PT_FUZZ_CHECK(picked.size() <= pt_node::obs::kReportLines);

    const pt_node::obs::ReportFilter filter(std::filesystem::path("/home/ann"));
    // The filter gets the whole text, not the picked lines, so its promises are tested on input
    // that selection might drop.
    const std::string out = filter.apply(text);
    PT_FUZZ_CHECK(longest_run(out, hex) < 64);
    PT_FUZZ_CHECK(longest_run(out, b32) < 26);
    const std::string low = lower(out);
    // A bare prefix may stay, at the end or before a non-base32 character: "pt1: x" passes,
    // "pt1:m" fails. Searching the lowered copy catches "PT1:" too.
    for (std::size_t at = low.find("pt1:"); at != std::string::npos; at = low.find("pt1:", at + 1))
        PT_FUZZ_CHECK(at + 4 == low.size() || !b32(low[at + 4]));
    PT_FUZZ_CHECK(low.find("/home/ann") == std::string::npos);
}

}  // namespace

// The tokens repeat the prefixes, home path and digit runs that run() looks for, so mutation can
// build them.
const pt_fuzz::Target pt_fuzz::target{
    .name = "report_filter",
    .seeds = seeds,
    .run = run,
    .max_alloc = 16 << 20,
    .max_len = 64 << 10,
    .tokens = {"{\"target\":", "\"pt_node::core\"", "\"audit\"", "pt1:", "PTS1:", "/home/ann",
               "0123456789abcdef", "JBSWY3DPEHPK3PXP"},
};
