// The fingerprint of an account's authority and the change lines between two fingerprints.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/src/result.h"

namespace fv {

// Lines in strictly increasing byte order, no duplicates.
using Fingerprint = std::vector<std::string>;

// Bounds on what a hostile endpoint can make us hold. A longer list is never cut in silence: what
// stands after a cut would go unchecked.
inline constexpr std::size_t kFingerprintMaxEntries = 64;
inline constexpr std::size_t kFingerprintMaxNameChars = 13;
inline constexpr std::size_t kFingerprintMaxKeyChars = 160;

// A reply as far as it can be checked: the lines of the first 64 entries of every list, and one
// note for every list that holds more ("account has more than 64 permissions — more than this
// program can check in full", "permission active has more than 64 linked actions — …").
struct AuthorityReading {
  Fingerprint lines;
  std::vector<std::string> beyond_limit;
};

// The reading of a get_account reply, or "response has no permissions array" /
// "account has no permissions".
Result<AuthorityReading, std::string> read_authority(const nlohmann::json& reply);

// "+ " lines (only in newer) in byte order, then "− " lines (only in older) in byte order.
std::vector<std::string> diff_fingerprints(const std::vector<std::string>& older,
                                           const std::vector<std::string>& newer);

// The number of key lines in a fingerprint.
std::size_t fingerprint_key_count(const Fingerprint& lines);

// Sorts in byte order and drops duplicates.
Fingerprint make_fingerprint(std::vector<std::string> lines);

}  // namespace fv
