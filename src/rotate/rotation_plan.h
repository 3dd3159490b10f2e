// The rotation worked out from a fresh reading: the new owner and active authorities, the
// fingerprint the account will show once it is on chain, and the change lines for the operator.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/src/result.h"
#include "src/antelope/chain_names.h"
#include "src/antelope/public_key.h"
#include "src/guard/fingerprint.h"

namespace fv {

struct RotationPlan {
  std::string account;
  Authority owner;
  std::vector<std::string> removing;  // "− " lines
  std::vector<std::string> adding;    // "+ " lines
  // Baseline changes the rotation does not repair, after a note for every list it leaves beyond
  // the limit of what can be checked.
  std::vector<std::string> manual;
  Fingerprint expected;
  std::optional<Authority> active;  // none when the account has no active permission
};

// Owner = the signer and the backups, active = the backups; every check before anything is
// built. Pure.
Result<RotationPlan, std::string> plan_rotation(const nlohmann::json& reply,
                                                std::string_view account, const PublicKey& signer,
                                                const std::vector<PublicKey>& backups,
                                                const std::optional<Fingerprint>& baseline);

// {"adding":[…],"manual":[…],"ok":true,"removing":[…]}
nlohmann::json rotation_preview_json(const RotationPlan& plan);

}  // namespace fv
