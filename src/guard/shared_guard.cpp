/*
 * Moves a guard state into a shared object behind its lock.
 */
#include "src/guard/shared_guard.h"

#include <utility>

namespace fv {

std::shared_ptr<SharedGuard> make_shared_guard(GuardState state) {
  return std::make_shared<SharedGuard>(std::move(state));
}

}  // namespace fv
