// The account-name rule and the field readers of a get_account reply.
#include "src/antelope/account_read.h"

namespace fv {

bool is_account_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '1' && c <= '5') || c == '.';
}

bool is_valid_account_name(std::string_view text) {
  // The empty test must come first, since back() on an empty view is undefined. "abc." is refused,
  // "a.bc" passes.
  if (text.empty() || text.size() > 12 || text.back() == '.') return false;
  for (char c : text) {
    if (!is_account_name_char(c)) return false;
  }
  return true;
}

std::optional<std::uint64_t> json_unsigned(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // The JSON library's parser stores non-negative integers as unsigned, but a value built in code
  // from a signed int arrives here: 7 gives 7, -1 gives none. A float such as 3.0 matches neither
  // branch and gives none.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

std::optional<std::uint64_t> unsigned_member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  return json_unsigned(*it);
}

std::optional<std::uint64_t> reply_head_block(const nlohmann::json& reply) {
  return unsigned_member(reply, "head_block_num");
}

std::optional<nlohmann::json> find_permission(const nlohmann::json& reply,
                                              std::string_view permission) {
  if (!reply.is_object()) return std::nullopt;
  const auto perms = reply.find("permissions");
  if (perms == reply.end() || !perms->is_array()) return std::nullopt;
  // Entries that are not objects or lack a string "perm_name" are skipped, not treated as failure.
  // The first match wins and is returned as a copy, independent of the reply.
  for (const nlohmann::json& perm : *perms) {
    if (!perm.is_object()) continue;
    const auto name = perm.find("perm_name");
    if (name != perm.end() && name->is_string() &&
        name->get_ref<const std::string&>() == permission) {
      return perm;
    }
  }
  return std::nullopt;
}

}  // namespace fv
