// A value behind one mutex and one condition variable, with lock poisoning.
//
// C++ mutexes do not poison, so the lock object does it: when it is released while an
// exception unwinds through its scope, the value may be half-changed, and every later lock and
// every waiter is told so for good.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace fv {

template <typename T>
class PoisoningMutex;

// Exclusive access to the value while it lives. Functions that need the value locked take one
// of these, so that they cannot be called without the lock.
template <typename T>
class PoisoningLock {
 public:
  PoisoningLock(PoisoningLock&& other) noexcept
      : owner_(other.owner_),
        lock_(std::move(other.lock_)),
        exceptions_at_entry_(other.exceptions_at_entry_) {}
  PoisoningLock& operator=(PoisoningLock&&) = delete;
  PoisoningLock(const PoisoningLock&) = delete;
  PoisoningLock& operator=(const PoisoningLock&) = delete;

  ~PoisoningLock() {
    if (!lock_.owns_lock()) return;
    if (std::uncaught_exceptions() > exceptions_at_entry_) {
      // Left by unwinding: the value may be half-changed.
      owner_->poisoned_.store(true);
      lock_.unlock();
      owner_->wake_.notify_all();
    }
  }

  T& state() { return owner_->value_; }
  const T& state() const { return owner_->value_; }
  T* operator->() { return &state(); }
  const T* operator->() const { return &state(); }
  T& operator*() { return state(); }
  const T& operator*() const { return state(); }

  // Waits for a wake-up or for `timeout`, with the lock released meanwhile and held again on
  // return. False when the lock was found poisoned on waking.
  [[nodiscard]] bool wait_for(std::chrono::steady_clock::duration timeout) {
    owner_->wake_.wait_for(lock_, timeout);
    return !owner_->poisoned_.load();
  }

 private:
  friend class PoisoningMutex<T>;
  explicit PoisoningLock(PoisoningMutex<T>& owner)
      : owner_(&owner), lock_(owner.mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {}

  PoisoningMutex<T>* owner_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_at_entry_;
};

template <typename T>
class PoisoningMutex {
 public:
  explicit PoisoningMutex(T value = T{}) : value_(std::move(value)) {}
  PoisoningMutex(const PoisoningMutex&) = delete;
  PoisoningMutex& operator=(const PoisoningMutex&) = delete;

  // None when the lock is poisoned: a thread failed while it held it.
  [[nodiscard]] std::optional<PoisoningLock<T>> lock() {
    PoisoningLock<T> held(*this);
    if (poisoned_.load()) return std::nullopt;
    return std::optional<PoisoningLock<T>>(std::move(held));
  }

  // Wakes every waiter; call it after releasing the lock.
  void notify_all() { wake_.notify_all(); }
  bool poisoned() const { return poisoned_.load(); }

 private:
  friend class PoisoningLock<T>;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace fv
