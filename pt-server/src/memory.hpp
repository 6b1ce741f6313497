// What the directory does so that memory freed after a burst of connections
// goes back to the system: the allocator keeps freed memory for reuse, and
// with an arena per busy thread it kept the peak of every one of them.
#pragma once

#include <chrono>

namespace pt_server::server {

// Allocator arenas the process may use. A few are enough for the request
// work; each more is memory held at its own peak.
inline constexpr int kAllocatorArenas = 2;
// How often housekeeping gives freed memory back.
inline constexpr std::chrono::seconds kTrimEvery{15};

// Caps the allocator's arenas at kAllocatorArenas. Call at start, before
// the run time's threads; later it still bounds the arenas made after it.
void limit_allocator_arenas();

// Gives the pages of freed memory in every arena back to the system. Takes
// each arena's lock while it walks it (milliseconds for a large heap): call
// it on the blocking pool.
void return_free_memory();

}  // namespace pt_server::server
