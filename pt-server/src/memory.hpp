// What the directory does so that memory freed after a burst of connections
// goes back to the system: the allocator keeps freed memory for reuse, and
// with an arena per busy thread it kept the peak of every one of them.
#pragma once

#include <chrono>
#include <string_view>

namespace pt_server::server {

// Allocator arenas the process may use. A few are enough for the request
// work; each more is memory held at its own peak.
inline constexpr int kAllocatorArenas = 2;
// How often housekeeping gives freed memory back.
inline constexpr std::chrono::seconds kTrimEvery{15};

// glibc also keeps up to 7 freed blocks of each small size per thread,
// outside the arenas: after a burst they pin pages on every worker thread
// (about 10 MB on 15 threads) that no trim can give back. One block per
// size keeps the fast path of a thread that frees and allocates again.
inline constexpr std::string_view kThreadCacheTunable = "glibc.malloc.tcache_count=1";

// glibc reads its malloc tunables only when a program starts. Unless the
// environment's GLIBC_TUNABLES names the thread cache already, adds
// kThreadCacheTunable to it and starts this program again in place (the
// same process, arguments and open files). Returns only when it did not
// (the cache was named, or the new start failed): the program then goes on
// as it is. Call first thing in main, before any thread starts.
void restart_with_small_thread_caches(char** argv);

// Caps the allocator's arenas at kAllocatorArenas. Call at start, before
// the run time's threads; later it still bounds the arenas made after it.
void limit_allocator_arenas();

// Gives the pages of freed memory in every arena back to the system. Takes
// each arena's lock while it walks it (milliseconds for a large heap): call
// it on the blocking pool.
void return_free_memory();

}  // namespace pt_server::server
