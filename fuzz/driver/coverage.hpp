// The driver's view of the coverage hook (see coverage.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace pt_fuzz::detail {

inline constexpr std::size_t coverage_size = 1 << 16;

// Clears the hit counts before an input runs; from then on the calling
// thread's blocks are counted, and no other thread's.
void coverage_reset();
// Hit counts of the last input, coverage_size entries.
const std::uint8_t* coverage_map();
// Whether any instrumented code ever ran: false outside `make fuzz`.
bool coverage_active();

}  // namespace pt_fuzz::detail
