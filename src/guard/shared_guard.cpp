#include "src/guard/shared_guard.h"

#include <exception>
#include <utility>

namespace fv {

GuardLock::GuardLock(SharedGuard& guard)
    : guard_(&guard), lock_(guard.mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {}

GuardLock::GuardLock(GuardLock&& other) noexcept
    : guard_(other.guard_),
      lock_(std::move(other.lock_)),
      exceptions_at_entry_(other.exceptions_at_entry_) {}

GuardLock::~GuardLock() {
  if (!lock_.owns_lock()) return;
  if (std::uncaught_exceptions() > exceptions_at_entry_) {
    // Left by unwinding: the state may be half-changed.
    guard_->poisoned_.store(true);
    lock_.unlock();
    guard_->wake_.notify_all();
  }
}

GuardState& GuardLock::state() {
  return guard_->state_;
}

bool GuardLock::wait_for(std::chrono::steady_clock::duration timeout) {
  guard_->wake_.wait_for(lock_, timeout);
  return !guard_->poisoned_.load();
}

SharedGuard::SharedGuard(GuardState state) : state_(std::move(state)) {}

std::optional<GuardLock> SharedGuard::lock() {
  GuardLock lock(*this);
  if (poisoned_.load()) return std::nullopt;
  return std::optional<GuardLock>(std::move(lock));
}

void SharedGuard::notify_all() {
  wake_.notify_all();
}

std::shared_ptr<SharedGuard> make_shared_guard(GuardState state) {
  return std::make_shared<SharedGuard>(std::move(state));
}

}  // namespace fv
