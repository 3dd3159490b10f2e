// A guard state behind its lock, held for the whole test as the console and the watcher hold it
// when they call what needs the lock.
#pragma once

#include <utility>

#include "src/guard/shared_guard.h"

namespace fv::test {

struct LockedGuard {
  explicit LockedGuard(GuardState initial = {})
      : shared(std::move(initial)), lock(std::move(*shared.lock())) {}

  SharedGuard shared;
  GuardLock lock;
  GuardState& state = *lock;
};

}  // namespace fv::test
