// The synchronous locks of Core, each with a rank. A thread may take a lock
// only while every lock it already holds has a lower rank, so the documented
// orders hold:
//
//   limits_lock  before  save_lock      (changing the bandwidth limits)
//   save_lock    before  state          (saving)
//   conns        before  state          (closing non-members' connections)
//   state  before  addr_hints  before  relay_hints  (seeding address hints)
//   room_event_lock  before  conns and state  (building room summaries)
//   save_lock    before  queue          (saving the download queue)
//   queue        before  xfer ctls      (the pump registering a transfer's control)
//   index        before  shares         (inserting a share's index only while its record exists)
//   xfer infos   before  conns          (progress asking a connection's path)
//
// Every other lock is a leaf: nothing is taken while it is held. Debug
// builds (NDEBUG unset, which includes the test builds) check this on every
// acquisition and abort with both names on a violation; release builds check
// nothing. A module that needs a new nesting gives its lock a rank here,
// between the ranks it must sit between, and says why.
//
// These locks guard in-memory work only: never hold one across a co_await.
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>

namespace pt_node::core {

enum class LockRank : std::uint16_t {
    limits = 10,
    save = 20,
    room_event = 25,
    xfer_infos = 28,
    conns = 30,
    state = 40,
    addr_hints = 50,
    relay_hints = 60,
    queue = 70,
    index = 80,
    leaf = 1000,
};

namespace detail {
#ifndef NDEBUG
// Records the acquisition on this thread; aborts when a lock of the same or
// a higher rank is already held.
void rank_acquire(LockRank rank, const char* name);
void rank_release(LockRank rank, const char* name);
#else
inline void rank_acquire(LockRank, const char*) {}
inline void rank_release(LockRank, const char*) {}
#endif
}  // namespace detail

// A mutex with a rank and a name (for the violation message). Meets the
// standard Lockable requirements, so std::lock_guard and std::unique_lock
// work with it.
class RankedMutex {
  public:
    RankedMutex(LockRank rank, const char* name) : rank_(rank), name_(name) {}
    RankedMutex(const RankedMutex&) = delete;
    RankedMutex& operator=(const RankedMutex&) = delete;

    void lock() {
        // Checked before blocking: a wrong order is reported even when it
        // would not deadlock this time.
        detail::rank_acquire(rank_, name_);
        mu_.lock();
    }
    bool try_lock() {
        if (!mu_.try_lock())
            return false;
        detail::rank_acquire(rank_, name_);
        return true;
    }
    void unlock() {
        detail::rank_release(rank_, name_);
        mu_.unlock();
    }

    LockRank rank() const { return rank_; }
    const char* name() const { return name_; }

  private:
    std::mutex mu_;
    LockRank rank_;
    const char* name_;
};

// A value reachable only under its ranked mutex.
template <typename T>
class Locked {
  public:
    // Holds the lock; gives access to the value until destroyed or unlocked.
    class Guard {
      public:
        Guard(Guard&&) = default;
        Guard& operator=(Guard&&) = default;
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }
        void unlock() { lk_.unlock(); }

      private:
        friend class Locked;
        Guard(RankedMutex& mu, T& value) : lk_(mu), value_(&value) {}
        std::unique_lock<RankedMutex> lk_;
        T* value_;
    };

    template <typename... Args>
    explicit Locked(LockRank rank, const char* name, Args&&... args)
        : mu_(rank, name), value_(std::forward<Args>(args)...) {}

    Guard lock() { return Guard(mu_, value_); }
    // Runs f(value) under the lock and returns what it returns.
    template <typename F>
    decltype(auto) with(F&& f) {
        std::lock_guard lk(mu_);
        return std::forward<F>(f)(value_);
    }

  private:
    RankedMutex mu_;
    T value_;
};

}  // namespace pt_node::core
