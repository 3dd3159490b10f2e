/*
 * Exercises the helpers that hold secrets: a raw wipe, a comparison, growable text and byte
 * buffers, and a wrapper whose contents are wiped when moved from. The tests share no state and
 * look only at what callers can observe, so neither timing nor freed memory is measured. The copy
 * rules are checked at compile time.
 */
#include "core/src/secret.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

namespace fv {
namespace {

TEST(WipeMemory, OverwritesEveryByte) {
  // 33 is one past a multiple of 32, so a wipe that worked in whole words and dropped the tail
  // would leave the last byte at 0xA5.
  std::array<unsigned char, 33> bytes;
  bytes.fill(0xA5);
  wipe_memory(bytes.data(), bytes.size());
  for (unsigned char b : bytes) EXPECT_EQ(b, 0);
  wipe_memory(nullptr, 0);  // nothing to do, and no fault
}

TEST(EqualConstantTime, ComparesContentsAndLengths) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // "12345" is a prefix of "123456", so only the length tells them apart.
  for (const Case& c :
       {Case{"", "", true}, Case{"123456", "123456", true}, Case{"123456", "123457", false},
        Case{"12345", "123456", false}, Case{"", "x", false}}) {
    EXPECT_EQ(equal_constant_time(c.a.data(), c.a.size(), c.b.data(), c.b.size()), c.equal)
        << c.a << " / " << c.b;
  }
}

TEST(SecretString, EditsKeepTextAndTerminator) {
  SecretString s;
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.c_str()[0], '\0');
  s.append("12");
  s.push_back('3');
  EXPECT_EQ(s.view(), "123");
  EXPECT_EQ(std::string(s.c_str()), "123");
  s.pop_back();
  EXPECT_EQ(s.view(), "12");
  s.clear();
  EXPECT_TRUE(s.empty());
  s.pop_back();  // on empty text: stays empty
  EXPECT_EQ(s.size(), 0u);
}

TEST(SecretString, CopiesAndMovesKeepText) {
  SecretString a("correct horse battery staple");
  SecretString b = a;
  SecretString c = std::move(a);
  EXPECT_EQ(b.view(), "correct horse battery staple");
  EXPECT_EQ(c.view(), b.view());
  EXPECT_TRUE(c.equals("correct horse battery staple"));
  EXPECT_FALSE(c.equals("correct horse battery stapl"));
}

TEST(SecretBytes, GrowsAndKeepsContents) {
  SecretBytes bytes = secret_bytes_of("pin");
  // Three bytes of "pin" plus 100 pushes make 103, so index 102 holds the last value, 99.
  for (int i = 0; i < 100; ++i) bytes.push_back(static_cast<std::uint8_t>(i));
  ASSERT_EQ(bytes.size(), 103u);
  EXPECT_EQ(bytes[0], 'p');
  EXPECT_EQ(bytes[102], 99);
}

TEST(Wiped, MoveHandsTheBytesOverAndWipesTheSource) {
  using Key = std::array<std::uint8_t, 4>;
  const Key zero{};
  Wiped<Key> source;
  source.fill(0xA5);
  Wiped<Key> moved(std::move(source));
  EXPECT_EQ(moved, (Key{0xA5, 0xA5, 0xA5, 0xA5}));
  EXPECT_EQ(source, zero);  // NOLINT(bugprone-use-after-move)

  // Assignment does the same; a self-assignment keeps the bytes.
  Wiped<Key> assigned{};
  assigned = std::move(moved);
  EXPECT_EQ(assigned, (Key{0xA5, 0xA5, 0xA5, 0xA5}));
  EXPECT_EQ(moved, zero);  // NOLINT(bugprone-use-after-move)
  // The alias gives a self-move at run time without the spelled-out form that compilers warn
  // about.
  Wiped<Key>& same = assigned;
  assigned = std::move(same);
  EXPECT_EQ(assigned, (Key{0xA5, 0xA5, 0xA5, 0xA5}));
}

// A copy would be a second secret that nothing wipes.
static_assert(!std::is_copy_constructible_v<Wiped<std::array<std::uint8_t, 4>>> &&
              !std::is_copy_assignable_v<Wiped<std::array<std::uint8_t, 4>>>);

}  // namespace
}  // namespace fv
