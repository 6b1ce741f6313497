// Edge coverage for builds instrumented with -fsanitize-coverage=trace-pc
// (`make fuzz`): g++ calls the hook below at the start of every basic block.
// In other builds it is never called and the driver mutates blindly.
// This file itself is compiled without the instrumentation.
#include "coverage.hpp"

#include <cstring>

namespace {
std::uint8_t g_map[pt_fuzz::detail::coverage_size];
std::uintptr_t g_prev = 0;
bool g_seen_any = false;
// Only the driver's own thread counts (it sets this when it clears the
// map): what other threads do meanwhile (an endpoint's I/O, the blocking
// pool, a reader thread) follows the machine's timing, not the input, and
// would make almost every input look new.
thread_local bool t_counts = false;
}  // namespace

extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_pc() {
    if (!t_counts)
        return;
    // The block's address, combined with the previous one: an edge.
    auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    g_map[(pc ^ g_prev) % pt_fuzz::detail::coverage_size]++;
    g_prev = pc >> 1;
    g_seen_any = true;
}

namespace pt_fuzz::detail {

void coverage_reset() {
    t_counts = true;
    std::memset(g_map, 0, sizeof g_map);
    g_prev = 0;
}

const std::uint8_t* coverage_map() {
    return g_map;
}

bool coverage_active() {
    return g_seen_any;
}

}  // namespace pt_fuzz::detail
