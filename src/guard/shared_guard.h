// The guard state behind one poisoning lock: see src/base/poisoning_lock.h.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "src/base/poisoning_lock.h"
#include "src/guard/guard_state.h"

namespace fv {

// The console's answer once the state is poisoned.
inline constexpr std::string_view kStateUnavailable = "state unavailable";

class SharedGuard : public PoisoningMutex<GuardState> {
 public:
  explicit SharedGuard(GuardState state) : PoisoningMutex(std::move(state)) {}
};

std::shared_ptr<SharedGuard> make_shared_guard(GuardState state);

}  // namespace fv
