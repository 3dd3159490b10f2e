// New authorities for a rotation or an enrolment: the one safety check every authority passes
// before it is signed, and the authority's JSON form.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "core/src/result.h"
#include "src/antelope/chain_names.h"
#include "src/antelope/public_key.h"

namespace fv {

inline constexpr std::size_t kMaxAuthorityEntries = 16;

// Threshold 1 with the lists sorted as the chain wants them; UnsafeAuthority when the authority
// has too many entries, a zero weight, a duplicate, or keys that cannot reach the threshold.
Result<Authority, ChainError> build_safe_authority(std::vector<KeyWeight> keys,
                                                   std::vector<PermissionLevelWeight> accounts,
                                                   std::vector<WaitWeight> waits);

// {"accounts":[],"keys":[{"key":…,"weight":…},…],"threshold":…,"waits":[]}
nlohmann::json authority_to_json(const Authority& authority);

}  // namespace fv
