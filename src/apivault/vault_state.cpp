/*
 * Keeps the process's single vault state and drops the open vault after idle time, with each
 * access from the auto-lock thread made under the vault's lock.
 */
#include "src/apivault/vault_state.h"

#include <thread>
#include <utility>

namespace fv {

SharedVault::SharedVault(VaultEnvironment environment) : environment_(std::move(environment)) {}

void SharedVault::sleep(std::chrono::seconds duration) const {
  if (environment_.sleep) {
    environment_.sleep(duration);
  } else {
    std::this_thread::sleep_for(duration);
  }
}

SharedVault& process_vault() {
  // Kept on the heap so that no destructor runs at exit while the endless auto-lock loop may still
  // use it.
  static SharedVault* const vault = new SharedVault();
  return *vault;
}

void close_idle_vault(VaultState& state, VaultClock::time_point request_time) {
  if (!state.last_used) return;
  const auto idle = request_time > *state.last_used ? request_time - *state.last_used
                                                    : VaultClock::duration::zero();
  // Exactly 300 idle seconds keep the vault open; anything longer closes it. The failure count and
  // lock-out time are left alone, so an idle close does not lift a lock-out.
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
