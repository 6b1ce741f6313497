// Tasks: coroutines started on their own strand, which can be joined for
// their value or aborted. An exception that ends a task is caught and
// reported as the task's failure, never as a crash.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "error.hpp"
#include "select.hpp"
#include "spawned.hpp"

namespace pt_rt {

template <typename T>
class Task {
  public:
    Task() = default;
    explicit Task(std::shared_ptr<detail::Spawned<T>> s) : s_(std::move(s)) {}

    bool valid() const { return s_ != nullptr; }
    bool is_finished() const { return s_ && s_->done(); }

    // Cancels the task at its current or next wait; its RAII resources are
    // released as it unwinds. Thread-safe; no effect once the task has ended.
    void abort() {
        if (s_)
            s_->abort();
    }

    // Branch: ready when the task has ended; gives its value, "task aborted",
    // or "task failed: {what}" for an exception. The result can be taken
    // once; later joins give "task result already taken".
    class Join {
      public:
        using value_type = pt_base::Result<T>;
        explicit Join(std::shared_ptr<detail::Spawned<T>> s) : s_(s), done_(std::move(s)) {}
        std::optional<value_type> try_take() {
            if (!done_.try_take())
                return std::nullopt;
            return convert(s_->take());
        }
        void subscribe(const std::shared_ptr<detail::Waker>& w) { done_.subscribe(w); }
        void unsubscribe(detail::Waker* w) { done_.unsubscribe(w); }

      private:
        std::shared_ptr<detail::Spawned<T>> s_;
        typename detail::Spawned<T>::Done done_;
    };

    Join on_join() { return Join(s_); }
    // Waits for the end of the task. Cancel-safe: a join that loses a race
    // leaves the result in place.
    boost::asio::awaitable<pt_base::Result<T>> join() { co_return co_await wait_one(on_join()); }

  private:
    static pt_base::Result<T> convert(detail::Outcome<T> o) {
        if (o.error) {
            if (o.aborted && detail::is_cancellation(o.error))
                return pt_base::fail("task aborted");
            return pt_base::fail("task failed: " + detail::describe(o.error));
        }
        if (!o.value)
            return pt_base::fail("task result already taken");
        if constexpr (std::is_void_v<T>) {
            return {};
        } else {
            return std::move(*o.value);
        }
    }

    std::shared_ptr<detail::Spawned<T>> s_;
};

// Starts `op` on its own strand of `ex`. Dropping the Task does not stop it.
template <typename T>
Task<T> spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> op) {
    return Task<T>(detail::Spawned<T>::start(ex, std::move(op)));
}

// Starts `op` with nobody to join it. An exception that ends it goes to the
// failure hook (if one is set) and nowhere else.
void spawn_detached(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> op);

// Where failures of detached tasks are reported (for example to the log).
// Called on the task's thread; must not throw.
void set_detached_failure_hook(std::function<void(const std::string&)> hook);

}  // namespace pt_rt
