// Counting semaphore with owned permits. Copies of a Semaphore share the
// same count; a Permit keeps the count alive and gives its permit back when
// destroyed, however its holder ends.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "select.hpp"
#include "waker.hpp"

namespace pt_rt {

namespace detail {
struct SemaphoreState {
    std::mutex mu;
    std::size_t permits = 0;
    WaitList waiters;
};
}  // namespace detail

class Permit {
  public:
    Permit() = default;
    explicit Permit(std::shared_ptr<detail::SemaphoreState> s) : s_(std::move(s)) {}
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& o) noexcept {
        if (this != &o) {
            release();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~Permit() { release(); }

    bool holds() const { return s_ != nullptr; }
    // Gives the permit back now.
    void release();
    // Drops the permit without giving it back: the semaphore has one less.
    void forget() { s_.reset(); }

  private:
    std::shared_ptr<detail::SemaphoreState> s_;
};

class Semaphore {
  public:
    explicit Semaphore(std::size_t permits);

    std::optional<Permit> try_acquire();

    class Acquire {
      public:
        using value_type = Permit;
        explicit Acquire(std::shared_ptr<detail::SemaphoreState> s) : s_(std::move(s)) {}
        std::optional<Permit> try_take();
        void subscribe(const std::shared_ptr<detail::Waker>& w);
        void unsubscribe(detail::Waker* w);

      private:
        std::shared_ptr<detail::SemaphoreState> s_;
    };

    Acquire on_acquire() const { return Acquire(s_); }
    boost::asio::awaitable<Permit> acquire() const;

    std::size_t available() const;
    void add_permits(std::size_t n);

  private:
    std::shared_ptr<detail::SemaphoreState> s_;
};

}  // namespace pt_rt
