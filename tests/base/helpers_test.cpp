#include <gtest/gtest.h>

#include <vector>

#include "src/base/clock.h"
#include "src/base/random.h"
#include "src/base/text.h"
#include "src/base/utf8.h"

namespace fv {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

TEST(UnixTime, WholeSecondsSinceTheEpochAndZeroBefore) {
  const system_clock::time_point epoch{};
  EXPECT_EQ(whole_unix_seconds(epoch), 0u);
  EXPECT_EQ(whole_unix_seconds(epoch + seconds(1700000000)), 1700000000u);
  EXPECT_EQ(whole_unix_seconds(epoch + seconds(5) + std::chrono::milliseconds(999)), 5u);
  EXPECT_EQ(whole_unix_seconds(epoch - seconds(1)), 0u);
  EXPECT_EQ(whole_unix_seconds(epoch - std::chrono::milliseconds(1)), 0u);
  EXPECT_EQ(whole_unix_seconds(epoch - seconds(86400LL * 365 * 30)), 0u);
  EXPECT_GT(unix_time_now(), 1600000000u);
}

TEST(FillRandom, OperatingSystemSourceFillsLargeBuffers) {
  EXPECT_TRUE(fill_random({}));
  std::vector<std::uint8_t> a(600, 0), b(600, 0);
  ASSERT_TRUE(fill_random(a));
  ASSERT_TRUE(fill_random(b));
  EXPECT_NE(a, b);
  // The tail past the second request is written too.
  EXPECT_NE(std::vector<std::uint8_t>(a.begin() + 512, a.end()), std::vector<std::uint8_t>(88, 0));
}

TEST(SanitizeText, DropsControlCharactersAndCountsKeptCharacters) {
  const struct {
    std::string text;
    std::uint64_t limit;
    std::string expected;
  } cases[] = {
      {"ab\tc", 13, "abc"},
      {"\t\r\n\x01\x7f", 13, ""},
      {"abcdefghijklmnopqrst", 13, "abcdefghijklm"},
      {"a\nbcdefghijklmn", 13, "abcdefghijklm"},
      {"\xc2\x80x\xc2\x9fy\xc2\xa0z", 13, "xy\xc2\xa0z"},  // C1 controls go, NBSP stays
      {"\xc3\xa9\xe2\x86\x92\xf0\x9f\x94\x91z", 3, "\xc3\xa9\xe2\x86\x92\xf0\x9f\x94\x91"},
      {"a\xffz", 13, "a\xef\xbf\xbdz"},  // invalid byte: U+FFFD
      {"", 13, ""},
      {"abc", 1, "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_text(c.text, c.limit), c.expected) << c.text;
}

TEST(HexAndNames, SmallHelpers) {
  EXPECT_TRUE(name_differs("Alice", "alice"));
  EXPECT_TRUE(name_differs("alice", "alice "));
  EXPECT_FALSE(name_differs("alice", "alice"));
  EXPECT_FALSE(name_differs("", ""));
}

TEST(TextHelpers, TrimUtf8AndPrefix) {
  EXPECT_EQ(trim_white_space(" \t\r\n x y \n"), "x y");
  EXPECT_EQ(trim_white_space("\xc2\xa0"
                             "x"
                             "\xe3\x80\x80"),
            "x");
  EXPECT_EQ(trim_white_space("\xa0x\xa0"), "\xa0x\xa0");  // stray bytes are not white space
  EXPECT_EQ(trim_white_space("   "), "");
  EXPECT_EQ(trim_white_space(""), "");

  EXPECT_TRUE(is_valid_utf8("plain \xc3\xa9 \xf0\x9f\x94\x91"));
  EXPECT_FALSE(is_valid_utf8("\xc3"));
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF

  EXPECT_EQ(first_chars("abcdef", 3), "abc");
  EXPECT_EQ(first_chars("\xc3\xa9\xc3\xa9", 1), "\xc3\xa9");
  EXPECT_EQ(first_chars("\xe2\x82", 5), "\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(HexAndNames, AsciiCaseFolding) {
  EXPECT_TRUE(equal_ignoring_ascii_case("Main Key 1", "mAIN kEY 1"));
  EXPECT_FALSE(equal_ignoring_ascii_case("Ü", "ü"));
  EXPECT_FALSE(equal_ignoring_ascii_case("a", "a "));
  EXPECT_FALSE(equal_ignoring_ascii_case("@", "`"));
}

TEST(TextHelpers, CharacterCountsEndsAndControlCharacters) {
  EXPECT_EQ(utf8_char_count("aü€😀"), 4u);
  EXPECT_EQ(utf8_char_count("a\xff"
                            "b"),
            3u);
  EXPECT_EQ(last_chars("abcdefü€😀", 4), "fü€😀");
  EXPECT_EQ(last_chars("ab", 4), "ab");
  EXPECT_EQ(last_chars("ab\xff", 2), "b\xef\xbf\xbd");
  EXPECT_FALSE(has_control_character("plain ü text"));
  EXPECT_TRUE(has_control_character("tab\there"));
  EXPECT_TRUE(has_control_character("del\x7f"));
  EXPECT_TRUE(has_control_character("c1 \xc2\x9f"));
  EXPECT_FALSE(has_control_character("nbsp \xc2\xa0"));
}

}  // namespace
}  // namespace fv
