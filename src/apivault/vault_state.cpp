#include "src/apivault/vault_state.h"

#include <exception>
#include <thread>
#include <utility>

namespace fv {

VaultLock::VaultLock(SharedVault& vault)
    : vault_(&vault), lock_(vault.mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {}

VaultLock::VaultLock(VaultLock&& other) noexcept
    : vault_(other.vault_),
      lock_(std::move(other.lock_)),
      exceptions_at_entry_(other.exceptions_at_entry_) {}

VaultLock::~VaultLock() {
  if (!lock_.owns_lock()) return;
  // Left by unwinding: the state may be half-changed.
  if (std::uncaught_exceptions() > exceptions_at_entry_) vault_->poisoned_ = true;
}

VaultState& VaultLock::state() {
  return vault_->state_;
}

SharedVault::SharedVault(VaultEnvironment environment) : environment_(std::move(environment)) {}

std::optional<VaultLock> SharedVault::lock() {
  VaultLock lock(*this);
  if (poisoned_) return std::nullopt;
  return std::optional<VaultLock>(std::move(lock));
}

void SharedVault::sleep(std::chrono::seconds duration) const {
  if (environment_.sleep) {
    environment_.sleep(duration);
  } else {
    std::this_thread::sleep_for(duration);
  }
}

SharedVault& process_vault() {
  static SharedVault* const vault = new SharedVault();
  return *vault;
}

void close_idle_vault(VaultState& state, VaultClock::time_point request_time) {
  if (!state.last_used) return;
  const auto idle = request_time > *state.last_used ? request_time - *state.last_used
                                                    : VaultClock::duration::zero();
  if (idle <= kVaultIdleLimit) return;
  state.open.reset();
  state.last_used.reset();
}

void vault_auto_lock_pass(SharedVault& vault) {
  auto lock = vault.lock();
  if (!lock) return;
  close_idle_vault(lock->state(), vault.environment().now());
}

void run_vault_auto_lock(SharedVault& vault) {
  for (;;) {
    vault.sleep(kVaultAutoLockPeriod);
    vault_auto_lock_pass(vault);
  }
}

}  // namespace fv
