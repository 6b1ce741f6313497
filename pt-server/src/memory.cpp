/*
 * Limits the memory glibc's allocator holds: an environment variable and a re-exec for thread
 * caches, direct calls for arenas and trimming.
 */
#include "memory.hpp"

#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace pt_server::server {

void restart_with_small_thread_caches(char** argv) {
    const char* set = std::getenv("GLIBC_TUNABLES");
    std::string tunables = set ? set : "";
    // After the restart this finds the name just added, which ends the exec loop.
    if (tunables.find("glibc.malloc.tcache_count") != std::string::npos)
        return;
    tunables += (tunables.empty() ? "" : ":") + std::string(kThreadCacheTunable);
    if (::setenv("GLIBC_TUNABLES", tunables.c_str(), 1) != 0)
        return;
    ::execv("/proc/self/exe", argv);
}

void limit_allocator_arenas() {
    (void)::mallopt(M_ARENA_MAX, kAllocatorArenas);
}

void return_free_memory() {
    (void)::malloc_trim(0);
}

}  // namespace pt_server::server
