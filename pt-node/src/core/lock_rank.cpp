#include "core/lock_rank.hpp"

#ifndef NDEBUG

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace pt_node::core::detail {

namespace {

struct Held {
    LockRank rank;
    const char* name;
};

// The locks this thread holds, in the order taken.
thread_local std::vector<Held> held;

}  // namespace

void rank_acquire(LockRank rank, const char* name) {
    for (const Held& h : held) {
        if (h.rank >= rank) {
            std::fprintf(stderr,
                         "lock order violated: taking %s (rank %u) while holding %s (rank %u)\n",
                         name, static_cast<unsigned>(rank), h.name, static_cast<unsigned>(h.rank));
            std::abort();
        }
    }
    held.push_back({rank, name});
}

void rank_release(LockRank rank, const char* name) {
    // Usually the last one taken; a guard released early may be further in.
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
        if (it->rank == rank && it->name == name) {
            held.erase(std::next(it).base());
            return;
        }
    }
}

}  // namespace pt_node::core::detail

#endif
