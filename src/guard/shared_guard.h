// The guard state behind one mutex and one condition variable, with lock poisoning.
//
// C++ mutexes do not poison, so the lock object does it: when it is released while an
// exception unwinds through its scope, the state may be half-changed, and every later lock
// and every waiter is told so for good.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "src/guard/guard_state.h"

namespace fv {

// The console's answer once the state is poisoned.
inline constexpr std::string_view kStateUnavailable = "state unavailable";

class SharedGuard;

// Exclusive access to the guard state while it lives.
class GuardLock {
 public:
  GuardLock(GuardLock&& other) noexcept;
  GuardLock& operator=(GuardLock&&) = delete;
  GuardLock(const GuardLock&) = delete;
  GuardLock& operator=(const GuardLock&) = delete;
  ~GuardLock();

  GuardState& state();
  GuardState* operator->() { return &state(); }
  GuardState& operator*() { return state(); }

  // Waits for a wake-up or for `timeout`, with the lock released meanwhile and held again on
  // return. False when the lock was found poisoned on waking.
  [[nodiscard]] bool wait_for(std::chrono::steady_clock::duration timeout);

 private:
  friend class SharedGuard;
  explicit GuardLock(SharedGuard& guard);

  SharedGuard* guard_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_at_entry_;
};

class SharedGuard {
 public:
  explicit SharedGuard(GuardState state);
  SharedGuard(const SharedGuard&) = delete;
  SharedGuard& operator=(const SharedGuard&) = delete;

  // None when the lock is poisoned.
  [[nodiscard]] std::optional<GuardLock> lock();
  // Wakes every waiter; call it after releasing the lock.
  void notify_all();
  bool poisoned() const { return poisoned_.load(); }

 private:
  friend class GuardLock;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<bool> poisoned_{false};
  GuardState state_;
};

std::shared_ptr<SharedGuard> make_shared_guard(GuardState state);

}  // namespace fv
