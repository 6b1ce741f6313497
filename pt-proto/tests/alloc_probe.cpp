#include "alloc_probe.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {
std::atomic<bool> g_probe{false};
std::atomic<std::size_t> g_largest{0};
// Heap held by blocks allocated while probing; blocks from before that are
// freed meanwhile take it below zero, which only ever lowers the peak.
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

void note_free(void* p) {
    if (p && g_probe.load(std::memory_order_relaxed))
        g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
}
}  // namespace

void* operator new(std::size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (!p)
        throw std::bad_alloc();
    if (g_probe.load(std::memory_order_relaxed)) {
        std::size_t cur = g_largest.load(std::memory_order_relaxed);
        while (n > cur && !g_largest.compare_exchange_weak(cur, n)) {
        }
        auto live = g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                    static_cast<std::int64_t>(malloc_usable_size(p));
        auto peak = g_peak.load(std::memory_order_relaxed);
        while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
        }
    }
    return p;
}
// std::stable_sort and friends allocate through the nothrow form; route it
// here too so that every allocation pairs with the delete below.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return ::operator new(n);
    } catch (...) {
        return nullptr;
    }
}
// GCC cannot see that these pair with the malloc-based operator new above.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
    note_free(p);
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    note_free(p);
    std::free(p);
}
#pragma GCC diagnostic pop

namespace pt_proto::testing {

void probe_start() {
    g_largest = 0;
    g_live = 0;
    g_peak = 0;
    g_probe = true;
}

std::size_t probe_peak() {
    return static_cast<std::size_t>(std::max<std::int64_t>(0, g_peak.load()));
}

std::size_t probe_stop() {
    g_probe = false;
    return g_largest.load();
}

}  // namespace pt_proto::testing
