// Wake-up notification: notify_one() wakes one waiter, or, when nobody
// waits, keeps a single pending permit (many calls, one permit).
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "select.hpp"
#include "waker.hpp"

namespace pt_rt {

class Notify {
  public:
    Notify() = default;
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

    void notify_one();

    // Branch: takes the permit.
    class Notified {
      public:
        using value_type = bool;
        explicit Notified(Notify* n) : n_(n) {}
        std::optional<bool> try_take();
        void subscribe(const std::shared_ptr<detail::Waker>& w);
        void unsubscribe(detail::Waker* w);

      private:
        Notify* n_;
    };

    Notified on_notified() { return Notified(this); }
    boost::asio::awaitable<void> notified();

  private:
    std::mutex mu_;
    bool permit_ = false;
    detail::WaitList waiters_;
};

}  // namespace pt_rt
