/*
 * Checks how free text becomes rotation settings: a mode word, and a list of backup keys in one
 * string. Both parsers refuse what they do not know, the mode with an empty optional, the keys
 * with a result that carries an error message. The last test looks up an account's mode by name
 * under the guard's lock.
 */
#include "src/guard/rotation_settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "src/guard/guard_state.h"
#include "tests/support/locked_guard.h"
#include "tests/support/test_keys.h"

namespace fv {
namespace {

using test::kKeyA;
using test::kKeyALegacy;
using test::kKeyB;
using test::kKeyC;
using test::kKeyD;
using test::kKeyE;

// For valid key texts only, as the result is used without a check.
PublicKey key(const std::string& text) {
  return *parse_public_key(text);
}

TEST(RotationMode, ParsesTrimmedExactWords) {
  struct Case {
    const char* text;
    std::optional<RotationMode> mode;
  };
  // White space is removed at the ends only, so "one tap" fails while "onetap" is taken as OneTap,
  // and case counts. The NBSP literal is split because the hex escape would otherwise swallow the
  // "a" of "auto" as a further digit.
  const Case cases[] = {
      {"alert", RotationMode::Alert},
      {"one_tap", RotationMode::OneTap},
      {"  onetap \n", RotationMode::OneTap},
      {"auto", RotationMode::Auto},
      {"\xC2\xA0"
       "auto\xE3\x80\x80",
       RotationMode::Auto},  // NBSP and ideographic space
      {"Alert", std::nullopt},
      {"AUTO", std::nullopt},
      {"", std::nullopt},
      {"one tap", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rotation_mode(c.text), c.mode) << c.text;
  EXPECT_EQ(rotation_mode_name(RotationMode::Alert), "alert");
  EXPECT_EQ(rotation_mode_name(RotationMode::OneTap), "one_tap");
  EXPECT_EQ(rotation_mode_name(RotationMode::Auto), "auto");
}

TEST(BackupKeys, SeparatorsDuplicatesAndOrder) {
  // Empty pieces between separators are skipped, and the second kKeyB is dropped while the first
  // keeps its place.
  auto keys = parse_backup_keys(kKeyB + ", " + kKeyA + "\n" + kKeyB + ",,\t");
  ASSERT_TRUE(keys.ok()) << keys.error();
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[0], key(kKeyB));
  EXPECT_EQ((*keys)[1], key(kKeyA));

  // A legacy text of a key already given is the same key.
  keys = parse_backup_keys(kKeyA + " " + kKeyALegacy);
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(keys->size(), 1u);

  // Unicode white space separates too: no-break space, ideographic space, line separator.
  keys = parse_backup_keys(kKeyA + "\xC2\xA0" + kKeyB + "\xE3\x80\x80" + kKeyC + "\xE2\x80\xA8" +
                           kKeyD);
  ASSERT_TRUE(keys.ok()) << keys.error();
  EXPECT_EQ(keys->size(), 4u);

  keys = parse_backup_keys(" \n ,, ");
  ASSERT_TRUE(keys.ok());
  EXPECT_TRUE(keys->empty());
}

TEST(BackupKeys, AtMostFourDistinct) {
  auto five = parse_backup_keys(kKeyA + "," + kKeyB + "," + kKeyC + "," + kKeyD + "," + kKeyE);
  ASSERT_FALSE(five.ok());
  EXPECT_EQ(five.error(), "at most 4 backup keys");

  // Five pieces but four different keys: a repeated key does not count towards the limit.
  auto repeated = parse_backup_keys(kKeyA + "," + kKeyB + "," + kKeyC + "," + kKeyA + "," + kKeyD);
  ASSERT_TRUE(repeated.ok());
  EXPECT_EQ(repeated->size(), 4u);
}

TEST(BackupKeys, FirstBadPieceEndsTheParse) {
  // The good key before the bad piece is not handed back: the whole result is an error naming that
  // piece.
  auto bad = parse_backup_keys(kKeyA + ",nonsense," + kKeyB);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "invalid public key: nonsense");
}

TEST(RotationModeOf, AlertWithoutSettings) {
  test::LockedGuard held;
  held.state.rotation_settings["alice"] = RotationSettings{{key(kKeyA)}, RotationMode::Auto};
  EXPECT_EQ(rotation_mode_of(held.lock, "alice"), RotationMode::Auto);
  EXPECT_EQ(rotation_mode_of(held.lock, "bob"), RotationMode::Alert);
}

}  // namespace
}  // namespace fv
