// Build-once asynchronous cell: the first caller builds the value, callers
// that come meanwhile wait for it, and at most one build runs at a time.
// A build that fails or is cancelled leaves the cell empty, and the next
// waiter builds instead.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "error.hpp"
#include "select.hpp"
#include "waker.hpp"

namespace pt_rt {

template <typename T>
class OnceCell {
  public:
    OnceCell() = default;
    OnceCell(const OnceCell&) = delete;
    OnceCell& operator=(const OnceCell&) = delete;

    // The value, or nullptr while the cell is empty. The value never moves.
    T* get() {
        std::lock_guard lk(mu_);
        return value_ ? &*value_ : nullptr;
    }

    // `make` is a callable giving an awaitable<pt_base::Result<T>>; its error
    // is returned to this caller only.
    template <typename F>
    boost::asio::awaitable<pt_base::Result<T*>> get_or_try_init(F make) {
        if (T* v = co_await wait_one(Turn(this)))
            co_return v;
        Building b(this);
        pt_base::Result<T> r = co_await make();
        if (!r)
            co_return std::unexpected(std::move(r.error()));
        co_return b.finish(std::move(*r));
    }

    // `make` is a callable giving an awaitable<T>. An exception from it
    // reaches this caller; the cell stays empty.
    template <typename F>
    boost::asio::awaitable<T*> get_or_init(F make) {
        if (T* v = co_await wait_one(Turn(this)))
            co_return v;
        Building b(this);
        T v = co_await make();
        co_return b.finish(std::move(v));
    }

  private:
    // Branch: the value when there is one; else nullptr when this caller
    // takes the turn to build; not ready while another build runs.
    class Turn {
      public:
        using value_type = T*;
        explicit Turn(OnceCell* c) : c_(c) {}
        std::optional<T*> try_take() {
            std::lock_guard lk(c_->mu_);
            if (c_->value_)
                return &*c_->value_;
            if (c_->building_)
                return std::nullopt;
            c_->building_ = true;
            return static_cast<T*>(nullptr);
        }
        void subscribe(const std::shared_ptr<detail::Waker>& w) {
            std::lock_guard lk(c_->mu_);
            c_->waiters_.add(w.get());
        }
        void unsubscribe(detail::Waker* w) {
            std::lock_guard lk(c_->mu_);
            c_->waiters_.remove(w);
        }

      private:
        OnceCell* c_;
    };

    // Holds the building turn; gives it back on every exit.
    class Building {
      public:
        explicit Building(OnceCell* c) : c_(c) {}
        Building(const Building&) = delete;
        Building& operator=(const Building&) = delete;
        ~Building() {
            if (!c_)
                return;
            std::lock_guard lk(c_->mu_);
            c_->building_ = false;
            c_->waiters_.wake_all();
        }
        T* finish(T v) {
            std::lock_guard lk(c_->mu_);
            c_->value_.emplace(std::move(v));
            c_->building_ = false;
            c_->waiters_.wake_all();
            T* p = &*c_->value_;
            c_ = nullptr;
            return p;
        }

      private:
        OnceCell* c_;
    };

    std::mutex mu_;
    std::optional<T> value_;
    bool building_ = false;
    detail::WaitList waiters_;
};

}  // namespace pt_rt
