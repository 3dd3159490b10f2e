// The one process-wide vault state behind its own lock (poisoned like the guard lock), the idle
// close and the auto-lock thread's body.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "src/apivault/vault_entry.h"
#include "src/apivault/vault_key.h"
#include "src/base/clock.h"
#include "src/base/poisoning_lock.h"

namespace fv {

using VaultClock = UptimeClock;  // idle and lock-out time count only while the computer is awake

inline constexpr std::chrono::seconds kVaultIdleLimit{300};
inline constexpr std::chrono::seconds kVaultLockOut{60};
inline constexpr std::chrono::seconds kVaultFailureDelay{1};
inline constexpr std::chrono::seconds kVaultAutoLockPeriod{20};
inline constexpr std::uint32_t kVaultFailuresBeforeLockOut = 5;

struct VaultState {
  std::optional<UnlockedVault> open;
  std::optional<VaultClock::time_point> last_used;
  std::optional<VaultClock::time_point> locked_until;
  std::uint32_t failed_unlocks = 0;
};

// What the vault needs from outside; tests replace the clock, the sleep, the device and the
// key-derivation cost of new vaults.
struct VaultEnvironment {
  std::function<VaultClock::time_point()> now = [] { return VaultClock::now(); };
  std::function<void(std::chrono::seconds)> sleep;  // default: the thread sleeps
  VaultDevice device = attached_yubikey();
  std::uint32_t new_m_kib = 65536;
  std::uint32_t new_t = 3;
  std::uint32_t new_p = 1;
};

// Exclusive access to the vault state while it lives.
using VaultLock = PoisoningLock<VaultState>;

class SharedVault : public PoisoningMutex<VaultState> {
 public:
  explicit SharedVault(VaultEnvironment environment = {});

  const VaultEnvironment& environment() const { return environment_; }
  void sleep(std::chrono::seconds duration) const;

 private:
  VaultEnvironment environment_;
};

// The process's vault, made on first use and never freed.
SharedVault& process_vault();

// Closes the open vault once more than the idle limit has passed since its last use; a request
// time before the last use counts as no time at all.
void close_idle_vault(VaultState& state, VaultClock::time_point request_time);

// One wake of the auto-lock thread; nothing happens while the lock is poisoned.
void vault_auto_lock_pass(SharedVault& vault);

// The auto-lock thread's body: forever, sleep, then one pass.
[[noreturn]] void run_vault_auto_lock(SharedVault& vault);

}  // namespace fv
