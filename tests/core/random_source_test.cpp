/*
 * Checks drawing random bytes through the core library's replaceable source: the system source
 * fills the whole buffer, an installed replacement is used until removed, and a failed draw leaves
 * only zeros. The override is shared by the whole process, so the fixture removes it after each
 * test.
 */
#include "core/src/suite/random_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "tests/core/random_source_for_testing.h"

namespace {

namespace cr = fv::core_random;

// Writes half the buffer before failing, so that draw_random has partial output to clear: 32 of
// the 64 bytes in the test below.
bool half_filled_then_fails(std::span<std::uint8_t> out) {
  std::fill(out.begin(), out.begin() + out.size() / 2, 0x5A);
  return false;
}

bool fills_with_ones(std::span<std::uint8_t> out) {
  std::fill(out.begin(), out.end(), 0x01);
  return true;
}

class RandomSource : public testing::Test {
 protected:
  void TearDown() override { cr::replace_random_source_for_testing(nullptr); }
};

TEST_F(RandomSource, OsSourceFillsMoreThanOneGetentropyCall) {
  // 600 bytes take three calls of at most 256; no chunk may be left untouched.
  std::vector<std::uint8_t> out(600, 0);
  ASSERT_TRUE(cr::draw_random(out));
  for (std::size_t start : {0u, 256u, 512u}) {
    const auto chunk_begin = out.begin() + start;
    // Cuts the last chunk at the buffer's end: it runs from 512 to 600, not to 768.
    const auto chunk_end = out.begin() + std::min<std::size_t>(start + 256, out.size());
    // Random data could fail this only if a whole chunk came out zero, at best one chance in 2^704
    // for the 88-byte chunk.
    EXPECT_TRUE(std::any_of(chunk_begin, chunk_end, [](std::uint8_t b) { return b != 0; }))
        << start;
  }
}

TEST_F(RandomSource, ReplacementIsUsedAndRestored) {
  // The call returns the override it replaces, so nullptr here also shows that no earlier test
  // left one installed.
  EXPECT_EQ(cr::replace_random_source_for_testing(fills_with_ones), nullptr);
  std::vector<std::uint8_t> out(40, 0);
  ASSERT_TRUE(cr::draw_random(out));
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 1; }));
  EXPECT_EQ(cr::replace_random_source_for_testing(nullptr), &fills_with_ones);
}

TEST_F(RandomSource, FailureLeavesNothingBehind) {
  cr::replace_random_source_for_testing(half_filled_then_fails);
  std::vector<std::uint8_t> out(64, 0);
  EXPECT_FALSE(cr::draw_random(out));
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0; }));
}

}  // namespace
