// Watches the largest single allocation made while a piece of code runs, so
// that tests can prove a forged length never buys a large reservation.
// alloc_probe.cpp replaces the global operator new: link it into a test
// binary once, and every allocation in that binary passes the probe.
#pragma once

#include <cstddef>

namespace pt_proto::testing {

// Starts recording; the largest allocation seen so far is reset to zero.
void probe_start();
// Stops recording and returns the largest single allocation since
// probe_start().
std::size_t probe_stop();

// The most heap held at once since probe_start(), counting only blocks
// allocated since then (as the allocator sizes them).
std::size_t probe_peak();

// Runs `f` and returns the most heap it held at once.
template <typename F>
std::size_t peak_heap(F&& f) {
    probe_start();
    f();
    std::size_t peak = probe_peak();
    probe_stop();
    return peak;
}

// Runs `f` and returns the largest single allocation it made.
template <typename F>
std::size_t largest_allocation(F&& f) {
    probe_start();
    f();
    return probe_stop();
}

}  // namespace pt_proto::testing
