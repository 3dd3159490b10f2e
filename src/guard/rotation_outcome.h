// What a broadcast rotation hands to the guard state.
#pragma once

#include <string>
#include <vector>

#include "src/guard/fingerprint.h"

namespace fv {

struct RotationOutcome {
  std::string trx_id;  // 64 lower-case hex digits
  Fingerprint expected;
  std::vector<std::string> removing;  // change lines the rotation removes
  std::vector<std::string> manual;    // lines left for the operator to review
};

}  // namespace fv
