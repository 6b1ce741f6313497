#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace pt_rt {

// Calls fn(0) ... fn(n - 1), each once, on up to `max_threads` threads (never
// more than the machine's cores), the calling one among them; each thread
// takes the next number when it is done with one. Returns when all are done.
// For short bursts of CPU work on the calling thread, not for the executor's
// threads to wait on.
template <typename Fn>
void in_parallel(std::size_t n, std::size_t max_threads, Fn&& fn) {
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;)
            fn(i);
    };
    const std::size_t workers = std::min<std::size_t>(
        {n, max_threads, std::max<std::size_t>(1, std::thread::hardware_concurrency())});
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < workers; ++t)
        helpers.emplace_back(work);
    work();
}

}  // namespace pt_rt
