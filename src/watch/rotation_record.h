// Recording a rotation's result in the guard state, the ledger, the alert log and the feed.
#pragma once

#include <string>
#include <string_view>

#include "core/src/result.h"
#include "src/guard/guard_state.h"
#include "src/guard/rotation_outcome.h"

namespace fv {

inline constexpr std::size_t kBroadcastRemovingShown = 6;
inline constexpr std::size_t kBroadcastManualShown = 4;

// Ends every rotation, whatever its result: clears the rotating mark; a broadcast becomes the
// account's pending rotation and sets check_now. The caller wakes the watcher after releasing
// the lock.
void record_rotation_outcome(GuardLock& lock, std::string_view account,
                             const Result<RotationOutcome, std::string>& result);

}  // namespace fv
