// Asynchronous mutex and a per-key lock map. Guards are RAII: the lock is
// released on every exit of its holder, cancellation included.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "semaphore.hpp"

namespace pt_rt {

// Copies share one lock.
class AsyncMutex {
  public:
    class Guard {
      public:
        Guard() = default;
        explicit Guard(Permit p) : p_(std::move(p)) {}
        bool owns_lock() const { return p_.holds(); }
        void unlock() { p_.release(); }

      private:
        Permit p_;
    };

    AsyncMutex() : sem_(1) {}

    std::optional<Guard> try_lock() {
        auto p = sem_.try_acquire();
        if (!p)
            return std::nullopt;
        return Guard(std::move(*p));
    }
    boost::asio::awaitable<Guard> lock() { co_return Guard(co_await sem_.acquire()); }
    bool is_locked() const { return sem_.available() == 0; }

  private:
    Semaphore sem_;
};

// One AsyncMutex per key, created on first use. A key's entry is dropped as
// soon as nobody but the map refers to it (no holder, no waiter), so the map
// holds only keys in use.
template <typename K, typename Hash = std::hash<K>>
class KeyedLocks {
    struct Impl {
        std::mutex mu;
        std::unordered_map<K, std::shared_ptr<AsyncMutex>, Hash> map;

        std::shared_ptr<AsyncMutex> get(const K& key) {
            std::lock_guard lk(mu);
            auto& e = map[key];
            if (!e)
                e = std::make_shared<AsyncMutex>();
            return e;
        }
        // The caller has already dropped its own reference.
        void drop_if_unused(const K& key) {
            std::lock_guard lk(mu);
            auto it = map.find(key);
            // References are only added under `mu`, so a count of one (the
            // map's) cannot grow behind our back.
            if (it != map.end() && it->second.use_count() == 1)
                map.erase(it);
        }
    };

    // A reference to a key's entry that tidies the map when released.
    class EntryRef {
      public:
        EntryRef(std::shared_ptr<Impl> impl, K key)
            : impl_(std::move(impl)), key_(std::move(key)), entry_(impl_->get(key_)) {}
        EntryRef(EntryRef&&) noexcept = default;
        EntryRef& operator=(EntryRef&& o) noexcept {
            if (this != &o) {
                release();
                impl_ = std::move(o.impl_);
                key_ = std::move(o.key_);
                entry_ = std::move(o.entry_);
            }
            return *this;
        }
        ~EntryRef() { release(); }
        AsyncMutex& mutex() { return *entry_; }
        void release() {
            if (!impl_)
                return;
            entry_.reset();
            impl_->drop_if_unused(key_);
            impl_.reset();
        }

      private:
        std::shared_ptr<Impl> impl_;
        K key_;
        std::shared_ptr<AsyncMutex> entry_;
    };

  public:
    class Guard {
      public:
        Guard(EntryRef ref, AsyncMutex::Guard g) : ref_(std::move(ref)), g_(std::move(g)) {}
        Guard(Guard&&) noexcept = default;
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                unlock();
                ref_ = std::move(o.ref_);
                g_ = std::move(o.g_);
            }
            return *this;
        }
        ~Guard() { unlock(); }
        void unlock() {
            g_.unlock();  // unlock first, then let go of the entry
            ref_.release();
        }

      private:
        EntryRef ref_;
        AsyncMutex::Guard g_;
    };

    KeyedLocks() : impl_(std::make_shared<Impl>()) {}
    KeyedLocks(const KeyedLocks&) = delete;
    KeyedLocks& operator=(const KeyedLocks&) = delete;

    boost::asio::awaitable<Guard> lock(K key) {
        EntryRef ref(impl_, std::move(key));
        // If this wait is cancelled, `ref` goes out of scope and tidies up.
        auto g = co_await ref.mutex().lock();
        co_return Guard(std::move(ref), std::move(g));
    }
    std::optional<Guard> try_lock(K key) {
        EntryRef ref(impl_, std::move(key));
        auto g = ref.mutex().try_lock();
        if (!g)
            return std::nullopt;
        return Guard(std::move(ref), std::move(*g));
    }
    // Number of keys with an entry (held or waited for).
    std::size_t size() const {
        std::lock_guard lk(impl_->mu);
        return impl_->map.size();
    }

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace pt_rt
