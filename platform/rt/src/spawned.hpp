// A coroutine running as a child on its own strand, with its outcome kept
// for whoever waits for it: the shared core of tasks and of time limits
// around arbitrary awaitables.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "waker.hpp"

namespace pt_rt::detail {

// True when the exception is Asio's operation_aborted (a cancelled wait).
bool is_cancellation(const std::exception_ptr& e);
// The exception's text, for failures reported as values.
std::string describe(const std::exception_ptr& e);
// Reports the failure of a detached task (see set_detached_failure_hook).
void report_detached_failure(const std::string& what);

template <typename T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <typename T>
struct Outcome {
    std::optional<Stored<T>> value;
    std::exception_ptr error;
    bool aborted = false;  // abort() was called before the end
};

template <typename T>
class Spawned : public std::enable_shared_from_this<Spawned<T>> {
  public:
    explicit Spawned(boost::asio::strand<boost::asio::any_io_executor> s) : strand_(std::move(s)) {}

    static std::shared_ptr<Spawned> start(const boost::asio::any_io_executor& ex,
                                          boost::asio::awaitable<T> op, bool detached = false) {
        auto s = std::make_shared<Spawned>(boost::asio::make_strand(ex));
        s->detached_ = detached;
        // The signal must outlive Asio's spawn machinery, which keeps state
        // in the signal's slot until after the completion handler has run:
        // the handler holds the object and lets it go only in a later turn
        // of the strand. (Freed earlier, the recycled slot memory silently
        // breaks the cancellation of the next child.)
        boost::asio::co_spawn(
            s->strand_, run(s, std::move(op)),
            boost::asio::bind_cancellation_slot(s->signal_.slot(), [s](const std::exception_ptr&) {
                boost::asio::post(s->strand_, [s] {});
            }));
        return s;
    }

    // Requests cancellation; the child sees it at its current or next wait.
    // Thread-safe; does nothing once the child has ended.
    void abort() {
        aborted_.store(true);
        boost::asio::post(strand_, [self = this->shared_from_this()] {
            // Runs on the child's strand, so it cannot race the child itself.
            if (!self->done())
                self->signal_.emit(boost::asio::cancellation_type::all);
        });
    }

    bool done() const {
        std::lock_guard lk(mu_);
        return done_;
    }

    // Moves the outcome out; valid once done().
    Outcome<T> take() {
        std::lock_guard lk(mu_);
        Outcome<T> o = std::move(outcome_);
        outcome_ = {};
        o.aborted = aborted_.load();
        return o;
    }

    // Branch: ready once the child has ended; takes nothing.
    class Done {
      public:
        using value_type = bool;
        explicit Done(std::shared_ptr<Spawned> s) : s_(std::move(s)) {}
        std::optional<bool> try_take() {
            if (s_->done())
                return true;
            return std::nullopt;
        }
        void subscribe(const std::shared_ptr<Waker>& w) {
            std::lock_guard lk(s_->mu_);
            if (s_->done_)
                w->wake();
            else
                s_->waiters_.add(w.get());
        }
        void unsubscribe(Waker* w) {
            std::lock_guard lk(s_->mu_);
            s_->waiters_.remove(w);
        }

      private:
        std::shared_ptr<Spawned> s_;
    };
    Done on_done() { return Done(this->shared_from_this()); }

  private:
    static boost::asio::awaitable<void> run(std::shared_ptr<Spawned> s,
                                            boost::asio::awaitable<T> op) {
        Outcome<T> o;
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(op);
                o.value.emplace();
            } else {
                o.value.emplace(co_await std::move(op));
            }
        } catch (...) {
            // A failing task is an ended task, never a crashed process.
            o.error = std::current_exception();
        }
        if (s->detached_ && o.error && !is_cancellation(o.error))
            report_detached_failure(describe(o.error));
        std::lock_guard lk(s->mu_);
        s->outcome_ = std::move(o);
        s->done_ = true;
        s->waiters_.wake_all();
    }

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    boost::asio::cancellation_signal signal_;  // emitted only on strand_
    std::atomic<bool> aborted_{false};
    bool detached_ = false;
    mutable std::mutex mu_;
    bool done_ = false;
    Outcome<T> outcome_;
    WaitList waiters_;
};

// Aborts a child that is still running when the waiting coroutine leaves
// early (it was itself cancelled), so the child does not outlive its use.
template <typename T>
class AbortUnlessDone {
  public:
    explicit AbortUnlessDone(std::shared_ptr<Spawned<T>> s) : s_(std::move(s)) {}
    ~AbortUnlessDone() {
        if (!s_->done())
            s_->abort();
    }
    AbortUnlessDone(const AbortUnlessDone&) = delete;
    AbortUnlessDone& operator=(const AbortUnlessDone&) = delete;

  private:
    std::shared_ptr<Spawned<T>> s_;
};

}  // namespace pt_rt::detail
