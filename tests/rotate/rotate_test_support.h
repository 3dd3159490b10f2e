// get_account replies and keys for the rotation tests.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/antelope/public_key.h"
#include "tests/support/test_keys.h"

namespace fv::test {

// The text must be a valid key, as the parse result is dereferenced without a check. Malformed key
// texts belong in key_authority, which takes any string.
inline PublicKey key(const std::string& text) {
  return *parse_public_key(text);
}

// Distinct R1 keys (P-256 points), in no particular byte order.
inline const std::vector<std::string> kR1Keys = {
    "PUB_R1_5548mhqPDA9zQ4Kcjq517cwBsR13LiTEY9Din16wzb5EkHbSBb",
    "PUB_R1_67zgxoPBCiBtbmmFuRKvLV69sfbjiyzHPW4QE1WzpwfLApEzyh",
    "PUB_R1_6cbTsCXTMh9Q574c4wqeraWsW8Z29vLfLBx6KQjzkh6L7BHaqV",
    "PUB_R1_7BX69a9qVm8hSG3jn5wtTykGJxvHZ7PfWyrF7F8MqUBweBV2se",
};

// Each key gets weight 1 and its text goes in unparsed, so callers can pass legacy, repeated or
// malformed keys. Other weights are set by editing the returned JSON.
inline nlohmann::json key_authority(const std::vector<std::string>& keys, unsigned threshold = 1) {
  nlohmann::json list = nlohmann::json::array();
  // nlohmann::json turns a brace list of pairs that start with strings into an object, here one
  // with `key` and `weight`.
  for (const auto& k : keys) list.push_back({{"key", k}, {"weight", 1}});
  return {{"threshold", threshold},
          {"keys", list},
          {"accounts", nlohmann::json::array()},
          {"waits", nlohmann::json::array()}};
}

// A reply with owner (and active, when given) authorities.
inline nlohmann::json account_reply(const std::string& name, const nlohmann::json& owner,
                                    const std::optional<nlohmann::json>& active = std::nullopt) {
  nlohmann::json permissions = nlohmann::json::array();
  if (active) {
    // Active goes in ahead of owner, so owner is at index 0 only when active is left out; tests
    // that edit permissions[0] depend on that.
    permissions.push_back({{"perm_name", "active"},
                           {"parent", "owner"},
                           {"required_auth", *active},
                           {"linked_actions", nlohmann::json::array()}});
  }
  permissions.push_back({{"perm_name", "owner"},
                         {"parent", ""},
                         {"required_auth", owner},
                         {"linked_actions", nlohmann::json::array()}});
  return {{"account_name", name}, {"head_block_num", 1000}, {"permissions", permissions}};
}

}  // namespace fv::test
