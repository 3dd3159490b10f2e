/*
 * Checks that a result holds either a value or an error, including when both have the same type
 * and when success carries no value.
 */
#include "core/src/result.h"

#include <gtest/gtest.h>

#include <string>

namespace {

fv::Result<int, std::string> parse_digit(char c) {
  // The range test accepts both ends, '0' and '9'; fail marks the string as an error.
  if (c < '0' || c > '9') return fv::fail(std::string("not a digit"));
  return c - '0';
}

TEST(Result, CarriesValueOrError) {
  auto good = parse_digit('7');
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  auto bad = parse_digit('x');
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "not a digit");
}

TEST(Result, SameTypeOnBothSidesStaysApart) {
  fv::Result<std::string, std::string> text = std::string("value");
  // Both sides are strings, so only the fail wrapper tells an error from a value.
  fv::Result<std::string, std::string> err = fv::fail(std::string("error"));
  EXPECT_TRUE(text.ok());
  EXPECT_EQ(text.value(), "value");
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(err.error(), "error");
}

TEST(Result, VoidSuccess) {
  // Default construction means success, as there is no value to give.
  fv::Result<void, int> ok;
  fv::Result<void, int> bad = fv::fail(4);
  EXPECT_TRUE(ok.ok());
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), 4);
}

}  // namespace
