#include "src/base/write_all.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "src/base/wait_ready.h"

namespace fv {
namespace {

// Two parts leave together and arrive whole and in order, also when the system takes them in
// several short writes.
TEST(WriteAll, SendAllOfTwoPartsKeepsTheirOrder) {
  const std::string big(1 << 20, 'b');
  const std::pair<std::string, std::string> cases[] = {
      {"head", "body"}, {"", "body"}, {"head", ""}, {"", ""}, {"h", big}, {big, "tail"}};
  for (const auto& [first, second] : cases) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    std::string received;
    std::thread reader([&] {
      char buffer[4096];
      ssize_t n;
      while ((n = ::read(pair[1], buffer, sizeof buffer)) > 0) received.append(buffer, n);
    });
    EXPECT_TRUE(send_all(pair[0], first, second));
    ::close(pair[0]);
    reader.join();
    ::close(pair[1]);
    EXPECT_TRUE(received == first + second) << first.size() << " + " << second.size();
  }
}

// A connected pair whose second end reads in a thread of its own until the first end closes.
struct ReadPair {
  int sender = -1;
  int receiver = -1;
  std::string received;
  std::thread reader;

  ReadPair() {
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    sender = pair[0];
    receiver = pair[1];
    reader = std::thread([this] {
      char buffer[4096];
      ssize_t n;
      while ((n = ::read(receiver, buffer, sizeof buffer)) > 0) received.append(buffer, n);
    });
  }
  // Everything the receiver got once the sender has closed.
  std::string finish() {
    ::close(sender);
    reader.join();
    ::close(receiver);
    return received;
  }
};

TEST(WriteAll, SendAllByADeadlineSendsEverythingToAPeerThatReads) {
  const std::string big(1 << 20, 'b');
  ReadPair pair;
  EXPECT_TRUE(send_all(pair.sender, "head", big, UptimeClock::now() + std::chrono::hours(1)));
  EXPECT_TRUE(pair.finish() == "head" + big);
}

// A peer that never reads holds the writer until the deadline and no longer; a blocking socket
// included, and what the system takes at once is sent even when the deadline has passed.
TEST(WriteAll, SendAllByADeadlineGivesUpOnAPeerThatDoesNotRead) {
  for (const bool blocking : {true, false}) {
    SCOPED_TRACE(blocking ? "blocking" : "non-blocking");
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    if (!blocking) {
      ASSERT_EQ(::fcntl(pair[0], F_SETFL, ::fcntl(pair[0], F_GETFL) | O_NONBLOCK), 0);
    }
    const auto passed = UptimeClock::now() - std::chrono::seconds(1);
    EXPECT_TRUE(send_all(pair[0], "HTTP/1.1 503", " busy", passed));
    errno = 0;
    EXPECT_FALSE(send_all(pair[0], "head", std::string(8 << 20, 'b'), passed));
    EXPECT_EQ(errno, ETIMEDOUT);
    char start[17] = {};
    EXPECT_EQ(::recv(pair[1], start, 16, 0), 16);
    EXPECT_STREQ(start, "HTTP/1.1 503 bus");
    ::close(pair[0]);
    ::close(pair[1]);
  }
}

TEST(WaitReady, UntilTheDeadline) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const auto now = UptimeClock::now();
  EXPECT_FALSE(wait_ready(pair[0], POLLIN, now - std::chrono::seconds(1)));
  EXPECT_TRUE(wait_ready(pair[0], POLLOUT, now + std::chrono::hours(1)));
  ASSERT_TRUE(send_all(pair[1], "x"));
  EXPECT_TRUE(wait_ready(pair[0], POLLIN, now + std::chrono::hours(1)));
  ::close(pair[0]);
  ::close(pair[1]);

  EXPECT_EQ(poll_millis_until(now - std::chrono::seconds(1)), 0);
  const int hour = poll_millis_until(now + std::chrono::hours(1));
  EXPECT_GT(hour, 0);
  EXPECT_LE(hour, 3600000);
  EXPECT_EQ(poll_millis_until(now + std::chrono::hours(24 * 365 * 100)), INT_MAX);
}

}  // namespace
}  // namespace fv
