/*
 * Pins down how an authority is built from keys, accounts and waits: the order of the resulting
 * lists, the refusals, and the JSON form. Inputs are given out of order or with several defects at
 * once, so the results show both the sorting and which check comes first. Refusals are compared by
 * their full text.
 */
#include "src/rotate/authority.h"

#include <gtest/gtest.h>

#include "tests/rotate/rotate_test_support.h"

namespace fv {
namespace {

using test::key;

// A result that was built fails the test here and returns an empty string, so no error is read
// from a success.
std::string refusal(const Result<Authority, ChainError>& result) {
  EXPECT_FALSE(result.ok());
  if (result.ok()) return "";
  EXPECT_EQ(result.error().kind, ChainErrorKind::UnsafeAuthority);
  return format_chain_error(result.error());
}

// Keys go in with R1 first and B ahead of A, so the expected order cannot come from the input
// order.
TEST(SafeAuthority, SortsKeysK1BeforeR1AndR1ByBytes) {
  std::vector<KeyWeight> keys;
  for (const auto& text : test::kR1Keys) keys.push_back({key(text), 1});
  keys.push_back({key(test::kKeyB), 1});
  keys.push_back({key(test::kKeyA), 1});
  const auto built = build_safe_authority(keys, {}, {});
  ASSERT_TRUE(built.ok()) << built.error().message;
  EXPECT_EQ(built->threshold, 1u);
  ASSERT_EQ(built->keys.size(), keys.size());
  EXPECT_EQ(built->keys[0].key.kind, KeyKind::K1);
  EXPECT_EQ(built->keys[1].key.kind, KeyKind::K1);
  EXPECT_TRUE(built->keys[0].key.key < built->keys[1].key.key);
  for (std::size_t i = 2; i < built->keys.size(); ++i) {
    EXPECT_EQ(built->keys[i].key.kind, KeyKind::R1);
    // The entry before index 2 is a K1 key, so R1 keys are compared from index 3 on.
    if (i > 2) {
      EXPECT_TRUE(built->keys[i - 1].key.key < built->keys[i].key.key) << i;
    }
  }
}

TEST(SafeAuthority, SortsAccountsByNameValueAndWaitsStably) {
  const auto built = build_safe_authority(
      {{key(test::kKeyA), 1}}, {{5, 9, 1}, {5, 2, 1}, {1, 7, 1}}, {{30, 2}, {10, 1}, {30, 1}});
  ASSERT_TRUE(built.ok());
  // 1 comes before 5 by the first field, then 2 before 9 where the first fields are equal.
  EXPECT_EQ(built->accounts, (std::vector<PermissionLevelWeight>{{1, 7, 1}, {5, 2, 1}, {5, 9, 1}}));
  // Waits keep their order among equals and are not checked for duplicates.
  EXPECT_EQ(built->waits, (std::vector<WaitWeight>{{10, 1}, {30, 2}, {30, 1}}));
}

TEST(SafeAuthority, RefusalsInTheirOrder) {
  // The same key sixteen times with weight 0, so the list is also full of duplicates. The size
  // check has to win over the zero weight, and the zero weight over the duplicate.
  std::vector<KeyWeight> sixteen;
  for (int i = 0; i < 16; ++i) sixteen.push_back({key(test::kKeyA), 0});
  // 17 entries: refused before any weight is looked at.
  EXPECT_EQ(refusal(build_safe_authority(sixteen, {{1, 1, 1}}, {})),
            "refusing unsafe authority: too many entries");
  // The limit covers the three lists together: 16 keys and one account make 17, and so do 17 waits
  // alone.
  EXPECT_EQ(refusal(build_safe_authority({}, {}, std::vector<WaitWeight>(17, {1, 1}))),
            "refusing unsafe authority: too many entries");
  // 16 entries with a zero weight.
  EXPECT_EQ(refusal(build_safe_authority(sixteen, {}, {})),
            "refusing unsafe authority: zero-weight entry");
  EXPECT_EQ(refusal(build_safe_authority({{key(test::kKeyA), 1}}, {}, {{10, 0}})),
            "refusing unsafe authority: zero-weight entry");
  // Both texts name the same key, and the differing weights 1 and 2 do not make the entries
  // distinct.
  EXPECT_EQ(
      refusal(build_safe_authority({{key(test::kKeyA), 1}, {key(test::kKeyALegacy), 2}}, {}, {})),
      "refusing unsafe authority: duplicate key");
  EXPECT_EQ(refusal(build_safe_authority({{key(test::kKeyA), 1}}, {{4, 4, 1}, {4, 4, 2}}, {})),
            "refusing unsafe authority: duplicate account");
  // The account's weight of 1 would meet the threshold, but only keys count towards it.
  EXPECT_EQ(refusal(build_safe_authority({}, {{1, 1, 1}}, {})),
            "refusing unsafe authority: keys reach weight 0 but threshold is 1 — would lock the "
            "account");
  EXPECT_EQ(refusal(build_safe_authority({}, {}, {})),
            "refusing unsafe authority: keys reach weight 0 but threshold is 1 — would lock the "
            "account");
}

TEST(SafeAuthority, JsonFormListsKeysOnly) {
  const auto built = build_safe_authority({{key(test::kKeyR1), 1}, {key(test::kKeyALegacy), 3}},
                                          {{1, 2, 1}}, {{60, 1}});
  ASSERT_TRUE(built.ok());
  // The account and the wait are in the authority yet appear as empty lists here. The legacy text
  // is written in its newer form, and the K1 key comes first although it was given second.
  EXPECT_EQ(authority_to_json(*built).dump(), R"({"accounts":[],"keys":[{"key":")" + test::kKeyA +
                                                  R"(","weight":3},{"key":")" + test::kKeyR1 +
                                                  R"(","weight":1}],"threshold":1,"waits":[]})");
}

}  // namespace
}  // namespace fv
