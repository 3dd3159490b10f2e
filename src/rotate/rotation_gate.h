// The single gate in front of every rotation, and the route that changes an account's rotation
// settings. Both take the held guard lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/result.h"
#include "src/antelope/public_key.h"
#include "src/guard/fingerprint.h"
#include "src/guard/guard_state.h"

namespace fv {

// What an allowed rotation takes with it out of the lock.
struct RotationGrant {
  std::vector<PublicKey> backups;
  std::optional<Fingerprint> baseline;
};

// The may-rotate decision. When it allows, the account is marked as rotating (one rotation at a
// time in the whole process) and the "rotation started" event is fed; a refusal changes nothing.
Result<RotationGrant, std::string> begin_rotation(GuardLock& lock, std::string_view account,
                                                  bool automatic);

// POST /settings: checks the fields, then stores, saves, logs and feeds.
Result<void, std::string> change_rotation_settings(GuardLock& lock, std::string_view account,
                                                   std::string_view mode_field,
                                                   std::string_view backups_field);

}  // namespace fv
