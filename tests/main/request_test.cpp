#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "src/main/console_server.h"
#include "src/main/console_text.h"

namespace fv {
namespace {

using Progress = RequestReader::Progress;

TEST(ContentLength, FirstHeaderCappedAndStrict) {
  const std::pair<const char*, std::size_t> cases[] = {
      {"POST / HTTP/1.1\r\nContent-Length: 10", 10},
      {"POST / HTTP/1.1\r\ncontent-length:+7", 7},
      {"POST / HTTP/1.1\r\nCONTENT-LENGTH:  12  ", 12},
      {"POST / HTTP/1.1\r\nContent-Length: 1000000", 4096},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999", 4096},
      {"POST / HTTP/1.1\r\nContent-Length: abc", 0},
      {"POST / HTTP/1.1\r\nContent-Length: 1 0", 0},
      {"POST / HTTP/1.1\r\nContent-Length: -3", 0},
      {"POST / HTTP/1.1\r\nContent-Length: +", 0},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 9", 5},
      {"POST / HTTP/1.1\r\nContent-Length: x\r\nContent-Length: 9", 0},
      {"POST / HTTP/1.1\r\nX-Content-Length: 9", 0},
      {"POST / HTTP/1.1", 0},
      // Bytes that are not UTF-8 neither hide the next line nor pass for digits.
      {"POST / HTTP/1.1\r\nX: \xC2\r\nContent-Length: 3", 3},
      {"POST / HTTP/1.1\r\nContent-Length: 3\xC2", 0},
  };
  for (const auto& [head, expected] : cases) EXPECT_EQ(content_length_of(head), expected) << head;
}

TEST(RequestReader, CompleteWhenHeadersAndAnnouncedBodyArrived) {
  RequestReader reader;
  EXPECT_EQ(reader.add("POST /check HTTP/1.1\r\nContent-Length: 10\r\n"), Progress::NeedMore);
  EXPECT_EQ(reader.add("\r\n12345"), Progress::NeedMore);
  EXPECT_EQ(reader.add("67890"), Progress::Complete);

  RequestReader get;
  EXPECT_EQ(get.add("GET / HTTP/1.1\r\nHost: 127.0.0.1:8064\r\n\r\n"), Progress::Complete);
}

TEST(RequestReader, SixteenKibibytesIsTheLimit) {
  const std::string head = "GET / HTTP/1.1\r\nX-Pad: ";
  const std::string tail = "\r\n\r\n";
  const std::string exact = head + std::string(16384 - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(exact.size(), 16384u);
  RequestReader fits;
  EXPECT_EQ(fits.add(exact), Progress::Complete);
  EXPECT_TRUE(parse_request(fits.bytes()).has_value());

  RequestReader over;
  EXPECT_EQ(over.add(std::string(16384, 'a')), Progress::NeedMore);
  EXPECT_EQ(over.add("a"), Progress::TooLarge);
}

// The request may carry a PIN: it is gathered in one buffer, so no reallocation leaves a copy.
TEST(RequestReader, GathersTheWholeRequestInOneBuffer) {
  RequestReader reader;
  EXPECT_EQ(reader.add("POST /rotate HTTP/1.1\r\nContent-Length: 4096\r\n\r\n"),
            Progress::NeedMore);
  const char* buffer = reader.bytes().data();
  for (int i = 0; i < 8; ++i) reader.add(std::string(2048, 'p'));
  EXPECT_EQ(reader.bytes().data(), buffer);
  // A chunk bigger than the room left still works.
  RequestReader big;
  EXPECT_EQ(big.add(std::string(40000, 'a')), Progress::TooLarge);
  EXPECT_EQ(big.bytes().size(), 40000u);
}

TEST(ParseRequest, BodyAndTokenAreSecretStorageWipedWhenFreed) {
  auto request = parse_request(
      "POST /rotate HTTP/1.1\r\nX-FV-Token: t0k\r\nContent-Length: 10\r\n\r\npin=123456");
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->body, "pin=123456");
  // Secret storage: wiped by its allocator on every reallocation and when freed.
  static_assert(std::is_same_v<decltype(request->body), SecretString>);
  static_assert(std::is_same_v<decltype(request->token), SecretString>);
}

TEST(ParseRequest, SplitsTargetAndKeepsTheLastHostAndToken) {
  const auto request = parse_request(
      "POST /accounts/add?x=1?y HTTP/1.1\r\nHost: a\r\nHOST:  LocalHost:8064 \r\n"
      "X-FV-Token:  AbC \r\nnot a header\r\nContent-Length: 11\r\n\r\naccount=bob");
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->method, "POST");
  EXPECT_EQ(request->path, "/accounts/add");
  EXPECT_EQ(request->query, "x=1?y");
  EXPECT_EQ(request->host, "localhost:8064");
  EXPECT_EQ(request->token, "AbC");
  EXPECT_EQ(request->body, "account=bob");
}

TEST(ParseRequest, RefusesWhatIsNotARequest) {
  EXPECT_FALSE(parse_request("GET\r\nHost: 127.0.0.1:8064\r\n\r\n").has_value());
  EXPECT_FALSE(parse_request("GET / HTTP/1.1\r\nHost: 127.0.0.1:8064\r\n").has_value());
  EXPECT_FALSE(parse_request("").has_value());
  // Only a missing target is refused; the version is never looked at.
  EXPECT_TRUE(parse_request("GET /\r\n\r\n").has_value());
  EXPECT_TRUE(parse_request("GET  /x\r\n\r\n").has_value());  // an empty target is a target
}

TEST(ParseRequest, BodyIsCutAndRepaired) {
  std::string bytes = "POST / HTTP/1.1\r\n\r\n" + std::string(5000, 'b');
  auto request = parse_request(bytes);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->body.size(), 4096u);
  request = parse_request("POST / HTTP/1.1\r\n\r\na\xFFz");
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->body, "a\xEF\xBF\xBDz");
}

TEST(HostCheck, OnlyTheConsoleAddressWithItsPort) {
  EXPECT_TRUE(host_is_console("127.0.0.1:8064"));
  EXPECT_TRUE(host_is_console("localhost:8064"));
  for (const char* host : {"", "localhost", "127.0.0.1", "[::1]:8064", "127.0.0.1:80",
                           "evil.example:8064", "localhost:8064.evil"}) {
    EXPECT_FALSE(host_is_console(host)) << host;
  }
}

TEST(TokenCheck, ExactBytesAndLength) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  EXPECT_TRUE(token_matches(token, token));
  EXPECT_FALSE(token_matches("0123456789ABCDEF0123456789ABCDEF", token));
  EXPECT_FALSE(token_matches(token.substr(0, 31), token));
  EXPECT_FALSE(token_matches(token + "0", token));
  EXPECT_FALSE(token_matches("", token));
  EXPECT_FALSE(token_matches("", ""));
}

}  // namespace
}  // namespace fv
