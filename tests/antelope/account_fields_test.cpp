/*
 * Checks the account name rule and the permission lookup on fixed inputs, without any network. The
 * names are literals and the replies are parsed from inline JSON, so each test stands alone.
 */
#include <gtest/gtest.h>

#include "src/antelope/account_read.h"

namespace fv {
namespace {

TEST(AccountNames, TheProgramsRule) {
  for (const char* ok : {"alice", "ali.ce", ".alice", "abcde12345ab", "a", "a..b"}) {
    EXPECT_TRUE(is_valid_account_name(ok)) << ok;
  }
  // The 13-character name fails where the 12-character one above passes.
  for (const char* bad : {"", "alice.", "Alice", "alice6", "alice0", "ali ce", "abcde12345abc",
                          "al\xc3\xa9", "alice\n", "."}) {
    EXPECT_FALSE(is_valid_account_name(bad)) << bad;
  }
  // The explicit length keeps the NUL in the view; built from the pointer alone, it would end at
  // the valid name "ab".
  EXPECT_FALSE(is_valid_account_name(std::string_view("ab\0c", 4)));
}

TEST(FindPermission, FirstStringMatchInArrayOrder) {
  const auto reply = nlohmann::json::parse(R"({"permissions": [
      {"perm_name": 5, "tag": "number"},
      {"tag": "nameless"},
      "not an object",
      {"perm_name": "owner", "tag": "first"},
      {"perm_name": "active", "tag": "active"},
      {"perm_name": "owner", "tag": "second"}]})");
  // Three unusable entries come before this match and must be skipped.
  const auto owner = find_permission(reply, "owner");
  ASSERT_TRUE(owner.has_value());
  EXPECT_EQ((*owner)["tag"], "first");
  EXPECT_EQ((*find_permission(reply, "active"))["tag"], "active");
  EXPECT_FALSE(find_permission(reply, "Owner").has_value());
  EXPECT_FALSE(find_permission(reply, "").has_value());
}

TEST(FindPermission, NoneWithoutAPermissionArray) {
  for (const char* text : {R"({})", R"({"permissions": {"perm_name": "owner"}})",
                           R"({"permissions": null})", R"([])", R"("owner")", R"(null)"}) {
    EXPECT_FALSE(find_permission(nlohmann::json::parse(text), "owner").has_value()) << text;
  }
}

}  // namespace
}  // namespace fv
