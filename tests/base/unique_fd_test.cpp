/*
 * Checks who closes a file descriptor, and when, as its holder goes out of scope, is moved from,
 * released or closed, by probing the raw number afterwards.
 */
#include "src/base/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace fv {
namespace {

bool is_open(int fd) {
  // F_GETFD changes nothing and fails for a closed number; the answer holds only until another
  // open reuses that number.
  return fcntl(fd, F_GETFD) != -1;
}

TEST(UniqueFd, ClosesWhenItGoesOutOfScope) {
  int raw = -1;
  {
    UniqueFd fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    raw = fd.get();
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw));
}

TEST(UniqueFd, MoveHandsOverOwnershipOnce) {
  UniqueFd first(open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int raw = first.get();
  UniqueFd second(std::move(first));
  EXPECT_FALSE(first.valid());
  EXPECT_EQ(second.get(), raw);
  UniqueFd third;
  third = std::move(second);
  EXPECT_EQ(third.get(), raw);
  EXPECT_TRUE(is_open(raw));
}

TEST(UniqueFd, ReleaseKeepsTheDescriptorOpen) {
  UniqueFd fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int raw = fd.release();
  EXPECT_FALSE(fd.valid());
  EXPECT_TRUE(is_open(raw));
  close(raw);
}

TEST(UniqueFd, CloseCheckedReportsSuccessAndEmptiesTheHolder) {
  UniqueFd fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int raw = fd.get();
  EXPECT_TRUE(fd.close_checked());
  EXPECT_FALSE(fd.valid());
  EXPECT_FALSE(is_open(raw));
  // An already empty holder has nothing to close and reports success.
  EXPECT_TRUE(fd.close_checked());
}

}  // namespace
}  // namespace fv
