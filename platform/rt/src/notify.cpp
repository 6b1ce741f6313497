#include "notify.hpp"

namespace pt_rt {

void Notify::notify_one() {
    std::lock_guard lk(mu_);
    permit_ = true;
    // Every subscriber is woken but only one takes the permit; the others
    // find it gone and wait again. A woken waiter that was cancelled before
    // taking it leaves the permit for the next one.
    waiters_.wake_all();
}

std::optional<bool> Notify::Notified::try_take() {
    std::lock_guard lk(n_->mu_);
    if (!n_->permit_)
        return std::nullopt;
    n_->permit_ = false;
    return true;
}

void Notify::Notified::subscribe(const std::shared_ptr<detail::Waker>& w) {
    std::lock_guard lk(n_->mu_);
    n_->waiters_.add(w.get());
}

void Notify::Notified::unsubscribe(detail::Waker* w) {
    std::lock_guard lk(n_->mu_);
    n_->waiters_.remove(w);
}

boost::asio::awaitable<void> Notify::notified() {
    co_await wait_one(on_notified());
}

}  // namespace pt_rt
