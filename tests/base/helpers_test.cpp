/*
 * Checks the small base helpers for time, random bytes, UTF-8 text, decimal numbers and calendar
 * dates, largely by tables of input and expected result. The text helpers count characters and not
 * bytes, and they treat invalid UTF-8 by one shared rule, so the bytes are written as escapes
 * where their exact value matters. The edges matter most here: clamping to zero, overflow, cut
 * sequences and leap years.
 */
#include <gtest/gtest.h>

#include <vector>

#include "src/base/civil_date.h"
#include "src/base/clock.h"
#include "src/base/decimal.h"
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
  // The result is unsigned, so a time before the epoch has to be clamped: minus one second would
  // otherwise wrap round to a huge number.
  EXPECT_EQ(whole_unix_seconds(epoch - seconds(1)), 0u);
  EXPECT_EQ(whole_unix_seconds(epoch - std::chrono::milliseconds(1)), 0u);
  EXPECT_EQ(whole_unix_seconds(epoch - seconds(86400LL * 365 * 30)), 0u);
  EXPECT_GT(unix_time_now(), 1600000000u);
}

// Durations never come from the wall clock: both clocks only move on, and the one that counts
// sleep is never behind the one that does not (both start when the computer does).
TEST(Clocks, NeverRunBackAndTheElapsedOneCountsAtLeastTheUptime) {
  // The order of these two readings matters. The uptime is read first, so time passing in between
  // only makes the elapsed reading larger; the other way round, sound clocks could fail the
  // comparison.
  const UptimeClock::time_point uptime = UptimeClock::now();
  const ElapsedClock::time_point elapsed = ElapsedClock::now();
  EXPECT_GE(elapsed.time_since_epoch(), uptime.time_since_epoch());
  EXPECT_GE(UptimeClock::now(), uptime);
  EXPECT_GE(ElapsedClock::now(), elapsed);
}

TEST(Clocks, WholeSecondsBetweenTwoReadings) {
  // Starting at 100 seconds leaves room to step back 5 without going below the clock's zero.
  const ElapsedClock::time_point start = ElapsedClock::time_point{} + seconds(100);
  EXPECT_EQ(whole_seconds_between(start, start), 0u);
  EXPECT_EQ(whole_seconds_between(start, start + std::chrono::milliseconds(999)), 0u);
  EXPECT_EQ(whole_seconds_between(start, start + seconds(76)), 76u);
  EXPECT_EQ(whole_seconds_between(start, start - seconds(5)), 0u);  // the earlier: no time
}

TEST(FillRandom, OperatingSystemSourceFillsLargeBuffers) {
  EXPECT_TRUE(fill_random({}));
  std::vector<std::uint8_t> a(600, 0), b(600, 0);
  ASSERT_TRUE(fill_random(a));
  ASSERT_TRUE(fill_random(b));
  // Two fills of 600 random bytes practically never match, so equal buffers would mean that they
  // were not filled.
  EXPECT_NE(a, b);
  // The tail past the second request is written too.
  EXPECT_NE(std::vector<std::uint8_t>(a.begin() + 512, a.end()), std::vector<std::uint8_t>(88, 0));
}

TEST(SanitizeText, DropsControlCharactersAndCountsKeptCharacters) {
  // The limit counts the characters that are kept. In "a\nbcdefghijklmn" the newline uses up none
  // of the 13, so the text runs on to "m". With a limit of 3, characters of 2, 3 and 4 bytes all
  // stay, 9 bytes in all.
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

TEST(TextHelpers, TrimUtf8AndPrefix) {
  EXPECT_EQ(trim_white_space(" \t\r\n x y \n"), "x y");
  // U+00A0 and U+3000 are trimmed as whole characters, by their two and three bytes.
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
  // A cut sequence is one invalid subsequence: one U+FFFD, as utf8_lossy repairs it.
  EXPECT_EQ(first_chars("\xe2\x82", 5), "\xef\xbf\xbd");
}

// A cut at a byte count may split the last character; only that is dropped, never a bad byte.
TEST(TextHelpers, ACutLastCharacterIsDropped) {
  // Only bytes that could still grow into a character are dropped. E2 82 may become E2 82 AC, so
  // it goes. E0 80 can never become one, because the byte after E0 must be at least A0, so it
  // stays as bad text for others to repair.
  const struct {
    std::string text;
    std::string kept;
  } cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"a\xc3\xa9", "a\xc3\xa9"},                    // whole
      {"a\xc3", "a"},                                // 1 of 2
      {"a\xe2\x82", "a"},                            // 2 of 3
      {"\xe2", ""},                                  // 1 of 3, nothing before
      {"a\xf0\x9f\x94", "a"},                        // 3 of 4
      {"\xf0\x9f\x94\x91\xf0", "\xf0\x9f\x94\x91"},  // a whole one, then 1 of 4
      {"a\xff", "a\xff"},                            // never a lead byte
      {"a\xc0", "a\xc0"},                            // overlong lead
      {"a\xf5\x80", "a\xf5\x80"},                    // above U+10FFFF
      {"a\xe0\x80", "a\xe0\x80"},                    // overlong second byte: bad already
      {"a\xed\xa0", "a\xed\xa0"},                    // surrogate: bad already
      {"a\x80\x80\x80", "a\x80\x80\x80"},            // stray continuation bytes
      {"a\xe2\x82\xac", "a\xe2\x82\xac"},            // whole 3-byte character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(without_cut_last_char(c.text), c.kept) << c.text;
  }
}

TEST(HexAndNames, AsciiCaseFolding) {
  EXPECT_TRUE(equal_ignoring_ascii_case("Main Key 1", "mAIN kEY 1"));
  EXPECT_FALSE(equal_ignoring_ascii_case("Ü", "ü"));
  EXPECT_FALSE(equal_ignoring_ascii_case("a", "a "));
  // These two differ by 0x20, just as "A" and "a" do, so folding by that bit without checking for
  // a letter would make them equal.
  EXPECT_FALSE(equal_ignoring_ascii_case("@", "`"));
}

TEST(TextHelpers, CharacterCountsEndsAndControlCharacters) {
  EXPECT_EQ(utf8_char_count("aü€😀"), 4u);
  // The literal is split because "b" is a hex digit and would be read as part of the escape.
  EXPECT_EQ(utf8_char_count("a\xff"
                            "b"),
            3u);
  EXPECT_EQ(last_chars("abcdefü€😀", 4), "fü€😀");
  EXPECT_EQ(last_chars("ab", 4), "ab");
  EXPECT_EQ(last_chars("ab\xff", 2), "b\xef\xbf\xbd");
  EXPECT_FALSE(has_control_character("plain ü text"));
  EXPECT_TRUE(has_control_character("tab\there"));
  EXPECT_TRUE(has_control_character("del\x7f"));
  // U+009F is two bytes long, so the test has to look at decoded characters. U+00A0 is the first
  // one past that range and is allowed.
  EXPECT_TRUE(has_control_character("c1 \xc2\x9f"));
  EXPECT_FALSE(has_control_character("nbsp \xc2\xa0"));
}

TEST(TextHelpers, OneRepairRuleForEveryWalk) {
  // Each maximal invalid subsequence is one character, whichever helper walks the text.
  const struct {
    // E2 82 is the start of a character and counts once. ED A0 80 counts three times: A0 may not
    // follow ED, so ED is bad alone and the other two are stray bytes.
    std::string text;
    std::size_t chars;
    std::string repaired;
  } cases[] = {
      {"ab\xe2\x82"
       "cd",
       5,
       "ab\xef\xbf\xbd"
       "cd"},
      {"\xf0\x9f\x94", 1, "\xef\xbf\xbd"},
      {"\xff\xfe", 2, "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xed\xa0\x80", 3, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // no surrogate prefix
      {"a\xc3", 2, "a\xef\xbf\xbd"},
  };
  // The limit of 100 is beyond every text here, so what the helpers return shows the repair and no
  // cutting.
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_char_count(c.text), c.chars) << c.text;
    EXPECT_EQ(utf8_lossy(c.text), c.repaired) << c.text;
    EXPECT_EQ(first_chars(c.text, 100), c.repaired) << c.text;
    EXPECT_EQ(last_chars(c.text, 100), c.repaired) << c.text;
    EXPECT_EQ(sanitize_text(c.text, 100), c.repaired) << c.text;
  }
  EXPECT_EQ(first_chars("ab\xe2\x82"
                        "cd",
                        3),
            "ab\xef\xbf\xbd");
  EXPECT_EQ(last_chars("ab\xe2\x82"
                       "cd",
                       3),
            "\xef\xbf\xbd"
            "cd");
}

TEST(Decimal, UnsignedDigitsOnly) {
  EXPECT_EQ(*parse_u64("0"), 0u);
  EXPECT_EQ(*parse_u64("0042"), 42u);
  EXPECT_EQ(*parse_u64("18446744073709551615"), 18446744073709551615u);
  // The last text is an Arabic digit one: only ASCII digits count.
  for (std::string_view text : {"", "+1", "-1", " 1", "1 ", "1.5", "0x10", "\xd9\xa1"}) {
    const auto parsed = parse_u64(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_EQ(parsed.error(), DecimalError::NotANumber) << text;
  }
  for (std::string_view text : {"18446744073709551616", "99999999999999999999999"}) {
    const auto parsed = parse_u64(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_EQ(parsed.error(), DecimalError::TooLarge) << text;
  }
  // Too long and also malformed: the stray "x" wins, so the digits must be checked to the end even
  // after the value has overflowed.
  EXPECT_EQ(parse_u64("99999999999999999999x").error(), DecimalError::NotANumber);
}

TEST(Decimal, SignedWithOptionalSign) {
  // The smallest value has no positive counterpart in 64 bits, so it cannot be read as a positive
  // number and then negated.
  EXPECT_EQ(parse_i64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parse_i64("+9223372036854775807"), INT64_MAX);
  EXPECT_EQ(parse_i64("-0"), 0);
  EXPECT_EQ(parse_i64("12"), 12);
  for (std::string_view text :
       {"", "+", "-", "9223372036854775808", "-9223372036854775809", "1-", "--1", " 1"}) {
    EXPECT_FALSE(parse_i64(text)) << text;
  }
}

TEST(CivilDate, DaysFromTheEpoch) {
  // Year 0 exists and is a leap year: its 1 March is day -719468, which is 61 days after 31
  // December of year -1.
  const struct {
    std::int64_t year;
    int month, day;
    std::int64_t days;
  } cases[] = {
      {1970, 1, 1, 0},      {1969, 12, 31, -1},    {2000, 3, 1, 11017},
      {2000, 2, 29, 11016}, {2024, 12, 31, 20088}, {1, 1, 1, -719162},
      {0, 3, 1, -719468},   {-1, 12, 31, -719529}, {2200, 12, 31, 84370},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(days_from_civil(c.year, c.month, c.day), c.days) << c.year << "-" << c.month;
  }
  // The day count for such years does not fit into 64 bits, so there is no result instead of an
  // overflow.
  EXPECT_FALSE(days_from_civil(INT64_MIN, 1, 1));
  EXPECT_FALSE(days_from_civil(INT64_MAX, 12, 31));
}

TEST(CivilDate, RealDatesOnly) {
  // Years divisible by 100 are leap years only if 400 divides them too: 2000 is one, 2100 is not.
  // The rule runs on below zero, so -4 has a 29 February. The year has no bounds here, even where
  // days_from_civil gives up.
  const struct {
    std::int64_t year, month, day;
    bool real;
  } cases[] = {
      {2024, 2, 29, true},      {2023, 2, 29, false},      {2000, 2, 29, true},
      {2100, 2, 29, false},     {1600, 2, 29, true},       {0, 2, 29, true},
      {-4, 2, 29, true},        {-1, 2, 29, false},        {2024, 2, 30, false},
      {2024, 2, 31, false},     {2024, 4, 30, true},       {2024, 4, 31, false},
      {2024, 6, 31, false},     {2024, 9, 31, false},      {2024, 11, 31, false},
      {2024, 12, 31, true},     {2024, 1, 31, true},       {2024, 1, 32, false},
      {2024, 1, 1, true},       {2024, 1, 0, false},       {2024, 0, 10, false},
      {2024, 13, 1, false},     {2024, -1, 1, false},      {2024, 1, -1, false},
      {INT64_MIN, 2, 28, true}, {INT64_MAX, 12, 31, true}, {2024, INT64_MAX, 1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_real_date(c.year, c.month, c.day), c.real)
        << c.year << "-" << c.month << "-" << c.day;
  }
}

}  // namespace
}  // namespace fv
