#include "blocking.hpp"

namespace pt_rt {

BlockingPool::BlockingPool(std::size_t max_threads)
    : max_threads_(max_threads == 0 ? 1 : max_threads) {}

BlockingPool::~BlockingPool() {
    {
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_)
        t.join();
}

void BlockingPool::submit(std::move_only_function<void()> job) {
    std::lock_guard lk(mu_);
    jobs_.push_back(std::move(job));
    ++submitted_;
    // Blocking jobs may wait on each other: start a thread rather than queue
    // behind busy ones, up to the cap.
    if (idle_ < jobs_.size() && threads_.size() < max_threads_) {
        threads_.emplace_back([this] { work(); });
    } else {
        cv_.notify_one();
    }
}

std::size_t BlockingPool::threads() const {
    std::lock_guard lk(mu_);
    return threads_.size();
}

std::size_t BlockingPool::busy() const {
    std::lock_guard lk(mu_);
    return jobs_.size() + running_;
}

std::uint64_t BlockingPool::submitted() const {
    std::lock_guard lk(mu_);
    return submitted_;
}

void BlockingPool::work() {
    std::unique_lock lk(mu_);
    for (;;) {
        ++idle_;
        cv_.wait(lk, [&] { return stop_ || !jobs_.empty(); });
        --idle_;
        if (jobs_.empty())
            return;  // stopping and drained
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        ++running_;
        lk.unlock();
        job();
        job = nullptr;  // captured state goes before the lock is taken again
        lk.lock();
        --running_;
    }
}

BlockingPool& default_blocking_pool() {
    // Never destroyed: a job still blocked at exit must not hold up the
    // process in a static destructor.
    static auto* pool = new BlockingPool(64);
    return *pool;
}

}  // namespace pt_rt
