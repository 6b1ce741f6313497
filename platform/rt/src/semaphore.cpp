/*
 * Keeps a permit count under a mutex in state shared by semaphores, permits and branches. Both
 * try_acquire() and acquire() take through Acquire::try_take(); acquire() retries it via wait_one
 * after release() or add_permits() wakes the waiters.
 */
#include "semaphore.hpp"

namespace pt_rt {

void Permit::release() {
    // Empty after a release, forget or move, so the destructor cannot return a permit twice.
    if (!s_)
        return;
    {
        std::lock_guard lk(s_->mu);
        ++s_->permits;
        // One permit wakes all; losers find 0 and wait again.
        s_->waiters.wake_all();
    }
    s_.reset();
}

Semaphore::Semaphore(std::size_t permits) : s_(std::make_shared<detail::SemaphoreState>()) {
    s_->permits = permits;
}

std::optional<Permit> Semaphore::try_acquire() {
    return on_acquire().try_take();
}

std::optional<Permit> Semaphore::Acquire::try_take() {
    {
        std::lock_guard lk(s_->mu);
        if (s_->permits == 0)
            return std::nullopt;
        --s_->permits;
    }
    return Permit(s_);
}

void Semaphore::Acquire::subscribe(const std::shared_ptr<detail::Waker>& w) {
    detail::subscribe_to(*s_, w.get());
}

void Semaphore::Acquire::unsubscribe(detail::Waker* w) {
    detail::unsubscribe_from(*s_, w);
}

boost::asio::awaitable<Permit> Semaphore::acquire() const {
    co_return co_await wait_one(on_acquire());
}

std::size_t Semaphore::available() const {
    std::lock_guard lk(s_->mu);
    return s_->permits;
}

void Semaphore::add_permits(std::size_t n) {
    std::lock_guard lk(s_->mu);
    s_->permits += n;
    s_->waiters.wake_all();
}

}  // namespace pt_rt
