/*
 * Checks that json_str_or_empty returns a member's text only when the value is an object and that
 * member is a string; wrong types, null, missing members and non-objects give an empty string.
 */
#include "src/antelope/json_members.h"

#include <gtest/gtest.h>

namespace fv {
namespace {

TEST(JsonMembers, StringOrEmpty) {
  const auto object = nlohmann::json::parse(R"({"a":[1],"c":"x","d":5,"e":null})");
  EXPECT_EQ(json_str_or_empty(object, "c"), "x");
  EXPECT_EQ(json_str_or_empty(object, "a"), "");
  EXPECT_EQ(json_str_or_empty(object, "d"), "");
  EXPECT_EQ(json_str_or_empty(object, "e"), "");
  EXPECT_EQ(json_str_or_empty(object, "missing"), "");
  EXPECT_EQ(json_str_or_empty(nlohmann::json::array(), "c"), "");
  EXPECT_EQ(json_str_or_empty(nlohmann::json("c"), "c"), "");
}

}  // namespace
}  // namespace fv
