// Members of JSON objects read from outside (the update feed, the vault file),
// where a missing member and one of the wrong type both read as empty.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace fv {

// object[key] when `object` is an object and that member a string, else the empty text.
std::string json_str_or_empty(const nlohmann::json& object, std::string_view key);

}  // namespace fv
