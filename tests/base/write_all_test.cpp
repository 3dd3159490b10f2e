#include "src/base/write_all.h"

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace fv
