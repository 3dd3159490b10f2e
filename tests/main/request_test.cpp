#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "src/base/unique_fd.h"
#include "src/base/write_all.h"
#include "src/main/console_server.h"
#include "src/main/console_text.h"

namespace fv {
namespace {

using Progress = RequestReader::Progress;

// The pieces of one request, handed to a reader in turn, and what the reader says after each.
struct ReaderCase {
  const char* what;
  std::vector<std::string> chunks;
  std::vector<Progress> progress;
};

template <std::size_t N>
void expect_progress(const ReaderCase (&cases)[N]) {
  for (const ReaderCase& c : cases) {
    SCOPED_TRACE(c.what);
    RequestReader reader;
    ASSERT_EQ(c.chunks.size(), c.progress.size());
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      EXPECT_EQ(reader.add(c.chunks[i]), c.progress[i]) << i;
    }
  }
}

// Digits only, as HTTP has it; lines that agree count as one, lines that differ are refused.
TEST(ContentLength, DigitsOnlyAndOneValue) {
  using Length = std::optional<std::uint64_t>;
  const std::pair<const char*, std::variant<Length, std::string_view>> cases[] = {
      {"POST / HTTP/1.1\r\nContent-Length: 10", Length(10)},
      {"POST / HTTP/1.1\r\nCONTENT-LENGTH:  12  ", Length(12)},
      {"POST / HTTP/1.1\r\nContent-Length: 1000000", Length(1000000)},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999", Length(UINT64_MAX)},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\ncontent-length:5", Length(5)},
      {"POST / HTTP/1.1\r\nX-Content-Length: 9", Length()},
      {"POST / HTTP/1.1\r\nContent-Length : 4x", kBadContentLength},
      {"POST / HTTP/1.1\r\n Content-Length: 7", Length(7)},
      {"POST / HTTP/1.1", Length()},
      {"POST / HTTP/1.1\r\nContent-Length: abc", kBadContentLength},
      {"POST / HTTP/1.1\r\nContent-Length: 4x", kBadContentLength},
      {"POST / HTTP/1.1\r\nContent-Length: -4", kBadContentLength},
      {"POST / HTTP/1.1\r\ncontent-length:+7", kBadContentLength},
      {"POST / HTTP/1.1\r\nContent-Length: ", kBadContentLength},
      {"POST / HTTP/1.1\r\nContent-Length: 1 0", kBadContentLength},
      {"POST / HTTP/1.1\r\nContent-Length: 3, 3", kBadContentLength},
      {"POST / HTTP/1.1\r\nContent-Length: x\r\nContent-Length: 9", kBadContentLength},
      {"POST / HTTP/1.1\r\nContent-Length: 9\r\nContent-Length:", kBadContentLength},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 9", kConflictingContentLength},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 05", Length(5)},
      // Only spaces and tabs are white space around a value: any other control byte, or a
      // non-breaking space, leaves a value that is no number.
      {"POST / HTTP/1.1\r\nContent-Length:\t4\t", Length(4)},
      {"POST / HTTP/1.1\r\nContent-Length: 4\v", kBadContentLength},
      {"POST / HTTP/1.1\r\nContent-Length: 4\f", kBadContentLength},
      {"POST / HTTP/1.1\r\nContent-Length: \v4", kBadContentLength},
      {"POST / HTTP/1.1\r\nContent-Length: 4\r\r\nHost: x", kBadContentLength},
      {"POST / HTTP/1.1\r\nContent-Length: 4\r", kBadContentLength},  // the head's last line
      {"POST / HTTP/1.1\r\nContent-Length: 4\x1c", kBadContentLength},
      {"POST / HTTP/1.1\r\nContent-Length: \xC2\xA0"
       "4",
       kBadContentLength},
      // Bytes that are not UTF-8 neither hide the next line nor pass for digits.
      {"POST / HTTP/1.1\r\nX: \xC2\r\nContent-Length: 3", Length(3)},
      {"POST / HTTP/1.1\r\nContent-Length: 3\xC2", kBadContentLength},
  };
  for (const auto& [head, expected] : cases) {
    SCOPED_TRACE(head);
    const auto length = content_length_of(head);
    if (std::holds_alternative<Length>(expected)) {
      ASSERT_TRUE(length.ok()) << length.error();
      EXPECT_EQ(*length, std::get<Length>(expected));
    } else {
      ASSERT_FALSE(length.ok());
      EXPECT_EQ(length.error(), std::get<std::string_view>(expected));
    }
  }
}

TEST(TransferEncoding, AnyLineOfThatName) {
  EXPECT_TRUE(has_transfer_encoding("POST / HTTP/1.1\r\nTransfer-Encoding: chunked"));
  EXPECT_TRUE(has_transfer_encoding("POST / HTTP/1.1\r\nHost: x\r\ntransfer-encoding:gzip"));
  EXPECT_TRUE(has_transfer_encoding("POST / HTTP/1.1\r\nTransfer-Encoding : chunked"));
  EXPECT_FALSE(has_transfer_encoding("POST / HTTP/1.1\r\nX-Transfer-Encoding: chunked"));
  EXPECT_FALSE(has_transfer_encoding("POST / HTTP/1.1\r\nContent-Length: 3"));
}

TEST(RequestReader, CompleteWhenHeadersAndAnnouncedBodyArrived) {
  RequestReader reader;
  EXPECT_EQ(reader.add("POST /check HTTP/1.1\r\nContent-Length: 10\r\n"), Progress::NeedMore);
  EXPECT_EQ(reader.add("\r\n12345"), Progress::NeedMore);
  EXPECT_EQ(reader.add("67890"), Progress::Complete);

  RequestReader get;
  EXPECT_EQ(get.add("GET / HTTP/1.1\r\nHost: 127.0.0.1:8064\r\n\r\n"), Progress::Complete);
}

// A body is never cut: one announced or sent past 4,096 bytes is refused as soon as that is
// known, before the rest of it is waited for.
TEST(RequestReader, ABodyPastTheLimitIsRefusedWhole) {
  const std::string head4096 = "POST /apivault/create HTTP/1.1\r\nContent-Length: 4096\r\n\r\n";
  const ReaderCase cases[] = {
      {"announced past the limit",
       {"POST /apivault/create HTTP/1.1\r\nContent-Length: 4097\r\n\r\n"},
       {Progress::BodyTooLarge}},
      {"announced past 64 bits",
       {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\npass="},
       {Progress::BodyTooLarge}},
      {"the limit exactly",
       {head4096, std::string(4000, 'p'), std::string(96, 'p')},
       {Progress::NeedMore, Progress::NeedMore, Progress::Complete}},
      {"sent past the limit in the last piece",
       {head4096, std::string(4000, 'p'), std::string(97, 'p')},
       {Progress::NeedMore, Progress::NeedMore, Progress::BodyTooLarge}},
      {"sent past the limit and its length at the same byte",
       {head4096 + std::string(4097, 'p')},
       {Progress::BodyTooLarge}},
      {"sent past the limit without a length",
       {"POST / HTTP/1.1\r\n\r\n" + std::string(4097, 'p')},
       {Progress::BodyTooLarge}},
  };
  expect_progress(cases);
}

// Bytes past the announced length are refused, however the pieces fall; without a length the
// request is complete at its blank line and what follows is its body.
TEST(RequestReader, BytesPastTheAnnouncedLengthAreAMismatch) {
  const ReaderCase cases[] = {
      {"with the body",
       {"POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nx=1&account=bob"},
       {Progress::LengthMismatch}},
      {"in the piece after the body",
       {"POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nx=1", "&account=bob"},
       {Progress::Complete, Progress::LengthMismatch}},
      {"a length of 0",
       {"POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\nx"},
       {Progress::LengthMismatch}},
      // Its length is passed long before the body limit, whether or not that came in one piece.
      {"past a small length and past the body limit at once",
       {"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n" + std::string(4097, 'p')},
       {Progress::LengthMismatch}},
      {"no length",
       {"POST / HTTP/1.1\r\n\r\nx=1", "&y=2"},
       {Progress::Complete, Progress::Complete}},
  };
  expect_progress(cases);
}

// A head whose body length cannot be told is refused as soon as the head is there: no body is
// waited for, and nothing after it is read as form data.
TEST(RequestReader, AHeadThatDoesNotTellTheBodyLengthIsRefused) {
  const ReaderCase cases[] = {
      {"an unreadable length",
       {"POST / HTTP/1.1\r\nContent-Length: ten\r\n\r\nx=1"},
       {Progress::BadFraming}},
      {"a length with a suffix, its body still to come",
       {"POST / HTTP/1.1\r\nContent-Length: 4x\r\n\r\n", "on=1"},
       {Progress::BadFraming, Progress::BadFraming}},
      {"two lengths",
       {"POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n"},
       {Progress::BadFraming}},
      {"chunked",
       {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"},
       {Progress::BadFraming}},
      {"chunked beside a length",
       {"POST / HTTP/1.1\r\nContent-Length: 16\r\nTransfer-Encoding: "
        "chunked\r\n\r\nb\r\naccount=bob"},
       {Progress::BadFraming}},
  };
  expect_progress(cases);
  const std::pair<const char*, std::string_view> refusals[] = {
      {"POST / HTTP/1.1\r\nContent-Length: -4\r\n\r\n", kBadContentLength},
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n",
       kConflictingContentLength},
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: gzip\r\n\r\n",
       kNoTransferCoding},
  };
  for (const auto& [bytes, why] : refusals) {
    RequestReader reader;
    EXPECT_EQ(reader.add(bytes), Progress::BadFraming) << bytes;
    EXPECT_EQ(reader.refusal(), why) << bytes;
  }
}

TEST(RequestReader, TellsWhetherTheHeadNamedALength) {
  const std::pair<const char*, bool> cases[] = {
      {"POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", true},
      {"POST / HTTP/1.1\r\n\r\nx=1", false},
  };
  for (const auto& [bytes, length] : cases) {
    RequestReader reader;
    EXPECT_EQ(reader.add(bytes), Progress::Complete) << bytes;
    EXPECT_EQ(reader.has_content_length(), length) << bytes;
    EXPECT_FALSE(reader.head_incomplete()) << bytes;
  }
  RequestReader head_only;
  EXPECT_EQ(head_only.add("POST / HTTP/1.1\r\nContent-Length: 3\r\n"), Progress::NeedMore);
  EXPECT_FALSE(head_only.has_content_length());
  EXPECT_TRUE(head_only.head_incomplete());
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

// A request padded with an X-Pad line so that its head, blank line included, is `head_size`
// bytes, followed by `body`.
std::string padded_request(std::string_view first_lines, std::size_t head_size,
                           std::string_view body) {
  std::string request(first_lines);
  request += "X-Pad: ";
  request.append(head_size - request.size() - 4, 'a');
  request += "\r\n\r\n";
  EXPECT_EQ(request.size(), head_size);
  return request.append(body);
}

// The same request gets the same answer however its bytes arrive: in one piece, a byte at a
// time, or in pieces that end anywhere around the limits.
TEST(RequestReader, TheAnswerDoesNotDependOnHowTheBytesArrive) {
  struct Case {
    const char* what;
    std::string request;
    Progress end;
    bool head_incomplete;  // which "too large" message the console gives
  };
  const std::string get = "GET /status HTTP/1.1\r\nHost: 127.0.0.1:8064\r\n";
  const std::string post = "POST /accounts/add HTTP/1.1\r\nHost: 127.0.0.1:8064\r\n";
  const auto with_length = [&](std::size_t length) {
    return post + "Content-Length: " + std::to_string(length) + "\r\n";
  };
  const Case cases[] = {
      {"a head of 17,040 bytes", padded_request(get, 17040, ""), Progress::TooLarge, true},
      {"a head whose blank line ends one byte past the limit", padded_request(get, 16385, ""),
       Progress::TooLarge, true},
      {"a head whose blank line ends at the limit", padded_request(get, 16384, ""),
       Progress::Complete, false},
      {"a head at the limit and one byte of body", padded_request(get, 16384, "x"),
       Progress::TooLarge, false},
      {"head and body past the limit before the body is",
       padded_request(with_length(4000), 13000, std::string(4000, 'p')), Progress::TooLarge, false},
      {"no length: the request limit passed before the body limit",
       padded_request(post, 13000, std::string(4500, 'p')), Progress::TooLarge, false},
      {"no length: both limits passed at the same byte",
       padded_request(post, 12288, std::string(4097, 'p')), Progress::BodyTooLarge, false},
      {"the body limit passed first", padded_request(post, 100, std::string(4500, 'p')),
       Progress::BodyTooLarge, false},
      {"the length passed first", padded_request(with_length(10), 10000, std::string(4097, 'p')),
       Progress::LengthMismatch, false},
      {"a length past the limit", padded_request(with_length(5000), 16000, std::string(2000, 'p')),
       Progress::BodyTooLarge, false},
      {"an unreadable length",
       padded_request(post + "Content-Length: 4\v\r\n", 16000, std::string(2000, 'p')),
       Progress::BadFraming, false},
      {"a body of its length", padded_request(with_length(4096), 12288, std::string(4096, 'p')),
       Progress::Complete, false},
  };
  for (const Case& c : cases) {
    for (const std::size_t piece : {c.request.size(), std::size_t{1}, std::size_t{7},
                                    std::size_t{1000}, kReadChunk, std::size_t{4097}}) {
      SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
      RequestReader reader;
      Progress progress = Progress::NeedMore;
      // As read_request does: a refusal ends the reading.
      for (std::size_t at = 0; at < c.request.size(); at += piece) {
        progress = reader.add(std::string_view(c.request).substr(at, piece));
        if (progress != Progress::NeedMore && progress != Progress::Complete) break;
      }
      EXPECT_EQ(progress, c.end);
      EXPECT_EQ(reader.head_incomplete(), c.head_incomplete);
    }
  }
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

TEST(ParseRequest, BodyIsNeverCutAndIsRepaired) {
  const std::string head = "POST / HTTP/1.1\r\n\r\n";
  auto request = parse_request(head + std::string(4096, 'b'));
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->body.size(), 4096u);
  EXPECT_FALSE(parse_request(head + std::string(4097, 'b')).has_value());
  request = parse_request("POST / HTTP/1.1\r\n\r\na\xFFz");
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->body, "a\xEF\xBF\xBDz");
}

// A connected pair of stream sockets: the console's end and the client's.
struct SocketPair {
  UniqueFd console;
  UniqueFd client;
};

SocketPair connected_pair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

constexpr auto kFarDeadline = std::chrono::hours(1);

// What the client's end reads until the console's end has finished sending.
std::string read_to_end(int fd) {
  std::string all;
  std::array<char, 4096> buffer;
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n <= 0) return all;
    all.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

TEST(ReadRequest, EndsAsTheClientAndTheLimitsSay) {
  struct Case {
    const char* what;
    std::string sent;
    bool client_finishes;
    ReadEnd end;
  };
  const std::string padded = "POST / HTTP/1.1\r\nContent-Length: 3\r\nX-Pad: \r\n\r\nx=1";
  std::string first_read = padded;
  first_read.insert(padded.find("\r\n\r\n"), kReadChunk - padded.size(), 'a');
  ASSERT_EQ(first_read.size(), kReadChunk);
  const Case cases[] = {
      {"complete", "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nx=1", false, ReadEnd::Complete},
      {"complete, then the client finishes", "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nx=1",
       true, ReadEnd::Complete},
      {"no length: complete at the blank line", "GET / HTTP/1.1\r\n\r\n", false, ReadEnd::Complete},
      {"short body, then the client finishes", "POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\nx=1",
       true, ReadEnd::LengthMismatch},
      {"no body, then the client finishes", "POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\n", true,
       ReadEnd::LengthMismatch},
      {"bytes past the length", "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nx=1&y=2", false,
       ReadEnd::LengthMismatch},
      // The first read ends exactly with the body; what is already queued behind it is read too.
      {"bytes past the length, behind a read that ended with the body", first_read + "&y=2", false,
       ReadEnd::LengthMismatch},
      {"head incomplete, then the client finishes", "GET / HTTP/1.1\r\n", true,
       ReadEnd::PeerFinished},
      {"announced too large: not waited for", "POST / HTTP/1.1\r\nContent-Length: 5000\r\n\r\nx=1",
       false, ReadEnd::BodyTooLarge},
      {"no head end within the limit", std::string(16385, 'a'), false, ReadEnd::TooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SocketPair pair = connected_pair();
    ASSERT_TRUE(send_all(pair.client.get(), c.sent));
    if (c.client_finishes) {
      ASSERT_EQ(::shutdown(pair.client.get(), SHUT_WR), 0);
    }
    RequestReader reader;
    EXPECT_EQ(read_request(pair.console.get(), reader, RequestClock::now() + kFarDeadline), c.end);
  }
}

// The deadline holds for the whole request however its bytes are paced: once it has passed,
// nothing more is read.
TEST(ReadRequest, ThePassedDeadlineEndsTheReading) {
  SocketPair pair = connected_pair();
  ASSERT_TRUE(send_all(pair.client.get(), "GET /status HTTP/1.1\r\nHost: 127.0.0.1:8064\r\n\r\n"));
  RequestReader reader;
  EXPECT_EQ(read_request(pair.console.get(), reader, RequestClock::now() - std::chrono::seconds(1)),
            ReadEnd::TimedOut);
  EXPECT_TRUE(reader.bytes().empty());
}

// Asked for the head alone, the reading stops as soon as the head is there, whatever the rest
// of the request will be; a second call goes on from there.
TEST(ReadRequest, StopsAtTheHeadWhenAskedTo) {
  struct Case {
    const char* what;
    std::string sent;
    ReadEnd head_end;
    ReadEnd whole_end;
  };
  const std::string head = "POST / HTTP/1.1\r\nHost: a1.localhost:8064\r\nContent-Length: ";
  const Case cases[] = {
      {"a body still to come", head + "10\r\n\r\nx=1", ReadEnd::HeadArrived,
       ReadEnd::LengthMismatch},
      {"a whole request", head + "3\r\n\r\nx=1", ReadEnd::HeadArrived, ReadEnd::Complete},
      {"a length past the limit", head + "8388608\r\n\r\n" + std::string(1000, 'x'),
       ReadEnd::HeadArrived, ReadEnd::BodyTooLarge},
      {"an unreadable length", head + "4x\r\n\r\n", ReadEnd::HeadArrived, ReadEnd::BadFraming},
      {"no head within the limit", std::string(16385, 'a'), ReadEnd::TooLarge, ReadEnd::TooLarge},
      {"the client finished before its head did", "GET / HTTP/1.1\r\n", ReadEnd::PeerFinished,
       ReadEnd::PeerFinished},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SocketPair pair = connected_pair();
    ASSERT_TRUE(send_all(pair.client.get(), c.sent));
    ASSERT_EQ(::shutdown(pair.client.get(), SHUT_WR), 0);
    RequestReader reader;
    const auto deadline = RequestClock::now() + kFarDeadline;
    EXPECT_EQ(read_request(pair.console.get(), reader, deadline, ReadUntil::Head), c.head_end);
    if (c.head_end == ReadEnd::HeadArrived) {
      EXPECT_EQ(reader.head(), c.sent.substr(0, c.sent.find("\r\n\r\n") + 4));
    } else {
      EXPECT_EQ(reader.head(), "");
    }
    EXPECT_EQ(read_request(pair.console.get(), reader, deadline), c.whole_end);
  }
}

// What a refusal at the head leaves to read: the rest of a body within the limit, nothing else.
TEST(RequestReader, TellsHowMuchOfItsBodyIsAwaited) {
  const std::string head = "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n";
  const std::pair<std::string, std::uint64_t> cases[] = {
      {"POST / HTTP/1.1\r\nContent-Length: 10\r\n", 0},
      {head, 10},
      {head + "x=1", 7},
      {head + "x=1&y=2345", 0},
      {head + "x=1&y=23456", 0},
      {"POST / HTTP/1.1\r\nContent-Length: 4097\r\n\r\nx=1", 0},
      {"POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", 0},
      {"POST / HTTP/1.1\r\n\r\n", 0},
  };
  for (const auto& [bytes, awaited] : cases) {
    RequestReader reader;
    reader.add(bytes);
    EXPECT_EQ(reader.body_bytes_awaited(), awaited) << bytes;
  }
}

TEST(DrainBeforeClose, TheClientSeesTheEndAndItsBytesAreRead) {
  SocketPair pair = connected_pair();
  ASSERT_TRUE(send_all(pair.console.get(), "reply"));
  // More than a socket buffer holds at once would block this thread; what fits is enough.
  ASSERT_TRUE(send_all(pair.client.get(), std::string(8192, 'p')));
  ASSERT_EQ(::shutdown(pair.client.get(), SHUT_WR), 0);
  drain_before_close(pair.console.get(), RequestClock::now() + kFarDeadline);
  EXPECT_EQ(read_to_end(pair.client.get()), "reply");
  std::array<char, 1> left;
  EXPECT_EQ(::recv(pair.console.get(), left.data(), left.size(), MSG_DONTWAIT), 0)
      << "every byte the client sent was read";

  // At most the bytes asked for are read; the rest stays unread.
  SocketPair some = connected_pair();
  ASSERT_TRUE(send_all(some.client.get(), std::string(5000, 'p')));
  drain_before_close(some.console.get(), RequestClock::now() + kFarDeadline, 4096);
  std::array<char, 2048> rest;
  EXPECT_EQ(::recv(some.console.get(), rest.data(), rest.size(), MSG_DONTWAIT), 904);
  EXPECT_EQ(read_to_end(some.client.get()), "");

  // A client that never finishes is given up at the limit.
  SocketPair silent = connected_pair();
  drain_before_close(silent.console.get(), RequestClock::now() - std::chrono::seconds(1));
  EXPECT_EQ(read_to_end(silent.client.get()), "");
}

// A connection over the loopback: the console's end and the client's.
SocketPair loopback_pair() {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
  EXPECT_EQ(::listen(listener.get(), 1), 0);
  EXPECT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  UniqueFd client(::socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
  return {UniqueFd(::accept(listener.get(), nullptr, nullptr)), std::move(client)};
}

// A client that does not take its reply in time gets what the system took by then, and the
// connection is reset when the console closes it: nothing more of the reply is sent.
TEST(WriteReply, AReplyPastItsDeadlineIsCutOff) {
  SocketPair pair = loopback_pair();
  const auto passed = RequestClock::now() - std::chrono::seconds(1);
  const std::string page(64 << 20, 'p');  // more than any socket buffer
  EXPECT_FALSE(write_reply_by(pair.console.get(), "200 OK", page, "text/html", passed));
  pair.console.reset();
  std::string received;
  std::array<char, 65536> buffer;
  ssize_t n;
  while ((n = ::read(pair.client.get(), buffer.data(), buffer.size())) > 0)
    received.append(buffer.data(), n);
  EXPECT_EQ(n, -1);
  EXPECT_EQ(errno, ECONNRESET);
  EXPECT_TRUE(received.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_LT(received.size(), page.size());
}

// What the system takes at once is sent even after the deadline: the busy refusal, written
// without waiting, arrives whole.
TEST(WriteReply, ASmallReplyNeedsNoWait) {
  SocketPair pair = loopback_pair();
  EXPECT_TRUE(write_reply_by(pair.console.get(), "503 Service Unavailable", "busy", "text/plain",
                             RequestClock::now() - std::chrono::seconds(1)));
  pair.console.reset();
  const std::string received = read_to_end(pair.client.get());
  EXPECT_TRUE(received.starts_with("HTTP/1.1 503 Service Unavailable\r\n"));
  EXPECT_TRUE(received.ends_with("\r\n\r\nbusy"));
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
