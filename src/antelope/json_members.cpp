/*
 * Reads a string member from JSON, testing its type first because get<std::string>() throws on
 * other types.
 */
#include "src/antelope/json_members.h"

namespace fv {

std::string json_str_or_empty(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace fv
