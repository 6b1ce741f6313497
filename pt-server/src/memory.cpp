#include "memory.hpp"

#include <malloc.h>

namespace pt_server::server {

void limit_allocator_arenas() {
    (void)::mallopt(M_ARENA_MAX, kAllocatorArenas);
}

void return_free_memory() {
    (void)::malloc_trim(0);
}

}  // namespace pt_server::server
