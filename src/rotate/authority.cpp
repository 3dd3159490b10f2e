/*
 * Builds the threshold-1 authority for an account out of key, account and wait entries, or refuses
 * it, and turns an authority into JSON. build_safe_authority takes its lists by value, checks
 * sizes and weights, sorts, looks for duplicates and lastly checks that the keys alone can reach
 * the threshold. The first rule broken decides the message, and the result is made only after all
 * checks have passed.
 */
#include "src/rotate/authority.h"

#include <algorithm>
#include <string>

namespace fv {
namespace {

Failure<ChainError> unsafe(std::string message) {
  return fail(ChainError{ChainErrorKind::UnsafeAuthority, std::move(message)});
}

}  // namespace

Result<Authority, ChainError> build_safe_authority(std::vector<KeyWeight> keys,
                                                   std::vector<PermissionLevelWeight> accounts,
                                                   std::vector<WaitWeight> waits) {
  constexpr std::uint32_t kThreshold = 1;
  // The limit applies to the three lists together: 10 keys, 4 accounts and 3 waits make 17 entries
  // and are refused.
  if (keys.size() + accounts.size() + waits.size() > kMaxAuthorityEntries) {
    return unsafe("too many entries");
  }
  const auto zero = [](const auto& entry) { return entry.weight == 0; };
  if (std::any_of(keys.begin(), keys.end(), zero) ||
      std::any_of(accounts.begin(), accounts.end(), zero) ||
      std::any_of(waits.begin(), waits.end(), zero)) {
    return unsafe("zero-weight entry");
  }

  std::stable_sort(keys.begin(), keys.end(), [](const KeyWeight& a, const KeyWeight& b) {
    return public_key_less(a.key, b.key);
  });
  std::stable_sort(accounts.begin(), accounts.end(),
                   [](const PermissionLevelWeight& a, const PermissionLevelWeight& b) {
                     // The permission decides only between entries of the same actor, so equal
                     // pairs end up next to each other.
                     if (a.actor != b.actor) return a.actor < b.actor;
                     return a.permission < b.permission;
                   });
  std::stable_sort(waits.begin(), waits.end(), [](const WaitWeight& a, const WaitWeight& b) {
    return a.wait_sec < b.wait_sec;
  });

  // Relies on the sort above: equal keys are now neighbours, so comparing each with the one before
  // finds any duplicate. Starting at 1 also makes empty and one-entry lists pass.
  for (std::size_t i = 1; i < keys.size(); ++i) {
    if (keys[i - 1].key == keys[i].key) return unsafe("duplicate key");
  }
  for (std::size_t i = 1; i < accounts.size(); ++i) {
    if (accounts[i - 1].actor == accounts[i].actor &&
        accounts[i - 1].permission == accounts[i].permission) {
      return unsafe("duplicate account");
    }
  }

  // Only keys are counted, so an authority with accounts but no keys has the sum 0, below 1, and
  // is refused.
  std::uint64_t key_weight = 0;
  for (const KeyWeight& k : keys) key_weight += k.weight;
  if (key_weight < kThreshold) {
    return unsafe("keys reach weight " + std::to_string(key_weight) + " but threshold is " +
                  std::to_string(kThreshold) + " — would lock the account");
  }
  return Authority{kThreshold, std::move(keys), std::move(accounts), std::move(waits)};
}

nlohmann::json authority_to_json(const Authority& authority) {
  // An explicit array, because a default json value is null and an empty key list would otherwise
  // be written as null instead of [].
  nlohmann::json keys = nlohmann::json::array();
  for (const KeyWeight& k : authority.keys) {
    nlohmann::json entry = nlohmann::json::object();
    entry["key"] = format_public_key(k.key);
    entry["weight"] = k.weight;
    keys.push_back(std::move(entry));
  }
  nlohmann::json out = nlohmann::json::object();
  out["accounts"] = nlohmann::json::array();
  out["keys"] = std::move(keys);
  out["threshold"] = authority.threshold;
  out["waits"] = nlohmann::json::array();
  return out;
}

}  // namespace fv
