// The local console server: one request per connection, read under fixed size and time limits,
// checked for Host and token, then handed to the route table.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/result.h"
#include "core/src/secret.h"
#include "src/base/clock.h"
#include "src/base/unique_fd.h"

namespace fv {

class SharedGuard;

inline constexpr std::string_view kConsoleAddress = "127.0.0.1";
inline constexpr std::uint16_t kConsolePort = 8064;

inline constexpr std::size_t kMaxLiveConnections = 16;
inline constexpr int kListenBacklog = 128;
inline constexpr std::size_t kReadChunk = 2048;
inline constexpr std::size_t kMaxRequestBytes = 16384;
inline constexpr std::size_t kMaxBodyBytes = 4096;
inline constexpr std::chrono::milliseconds kAcceptRetryDelay{50};
// The whole head and body must arrive within this time of the accept, however the client paces
// its bytes: a slow client cannot keep a connection thread for longer.
inline constexpr std::chrono::seconds kRequestDeadline{5};
// The whole reply must have left for the client within this time of its writing starting: a
// client that does not read cannot keep a connection thread for longer.
inline constexpr std::chrono::seconds kReplyDeadline{5};
// After a refusal the client's unread bytes are read and dropped for at most this long, so that
// the close does not reset the connection before the client has read its reply.
inline constexpr std::chrono::seconds kDrainLimit{2};
// Refused "busy" connections drained at once by the accept loop; a further one pushes the oldest
// out.
inline constexpr std::size_t kMaxDrainingRefusals = 64;

using RequestClock = UptimeClock;

// What every connection shares; fixed after start-up, so read without a lock.
struct ConsoleContext {
  SecretString page;  // carries the token
  std::string status_json;
  SecretString token;
  std::shared_ptr<SharedGuard> shared;
  bool pq_hybrid = false;
  // Settings of this run that a start at login goes without, told when it is turned on.
  std::vector<std::string> not_carried_at_login;
};

// The signer's slot copied out of the guard state, so that no device call and no vault lock is
// ever held together with the guard lock; the default slot when the state is unavailable.
std::uint8_t copy_slot(const ConsoleContext& context);

struct HttpRequest {
  std::string method;
  std::string path;
  std::string query;
  std::string host;
  SecretString token;
  SecretString body;  // may carry a PIN or a key
};

// Collects the bytes of one request and says when it is complete. A request may carry a PIN or
// a key: the bytes stay in one secret buffer that is never moved.
class RequestReader {
 public:
  // TooLarge: more than the request limit without a complete request. BodyTooLarge: a body
  // announced or sent past the body limit; it is refused whole, never cut. LengthMismatch: body
  // bytes sent past the length the head announced. BadFraming: a head whose body length cannot
  // be told (refusal() says why). A refusal is told at the first byte that passes a limit, as if
  // the bytes came one at a time, so a request gets the same answer however its reads split it.
  enum class Progress { NeedMore, Complete, TooLarge, BodyTooLarge, LengthMismatch, BadFraming };

  RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  Progress add(std::string_view chunk);
  // What the last add() said; NeedMore before the first.
  Progress progress() const { return progress_; }
  std::string_view bytes() const { return bytes_.view(); }
  // The head with its blank line; empty while head_incomplete().
  std::string_view head() const { return bytes_.view().substr(0, body_start_.value_or(0)); }
  // Whether the head has arrived and names a body length that can be read.
  bool has_content_length() const { return content_length_.has_value(); }
  // Whether no head has ended within the request limit so far.
  bool head_incomplete() const { return !body_start_.has_value(); }
  // The bytes of the announced body still to come while the reader waits for them; 0 otherwise.
  std::uint64_t body_bytes_awaited() const;
  // Why the head was refused with BadFraming; empty otherwise.
  std::string_view refusal() const { return refusal_; }

 private:
  Progress judge();

  SecretString bytes_;
  Progress progress_ = Progress::NeedMore;
  std::optional<std::size_t> body_start_;
  std::optional<std::uint64_t> content_length_;
  std::string_view refusal_;
};

inline constexpr std::string_view kBadContentLength =
    "Content-Length is not a decimal number of bytes";
inline constexpr std::string_view kConflictingContentLength =
    "Content-Length given twice with different values";
inline constexpr std::string_view kNoTransferCoding =
    "Transfer-Encoding is not accepted (send the body with a Content-Length)";

// The body length announced by the Content-Length lines of a header block; none without such a
// line. A value that is not all digits (a sign, a list or nothing included) is refused with
// kBadContentLength, and lines that differ with kConflictingContentLength; repeats of one value
// count as one. A number too large for 64 bits reads as the largest one. Only spaces and tabs
// around a value are HTTP's optional white space; any other byte there makes it no number.
Result<std::optional<std::uint64_t>, std::string_view> content_length_of(
    std::string_view header_block);
// Whether a header block has a Transfer-Encoding line.
bool has_transfer_encoding(std::string_view header_block);
// None when the bytes are no readable request (answered 400), a body past the body limit
// included. The body is read as UTF-8 with each invalid subsequence replaced by U+FFFD.
std::optional<HttpRequest> parse_request(std::string_view bytes);

// How the reading of one request ended.
enum class ReadEnd {
  Complete,        // the head and its body arrived, and no byte past an announced length
  HeadArrived,     // the head arrived, and only it was asked for (ReadUntil::Head)
  PeerFinished,    // the client closed its sending side before the head was complete
  Failed,          // a read failed
  TimedOut,        // the request deadline passed first
  TooLarge,        // RequestReader::Progress::TooLarge
  BodyTooLarge,    // RequestReader::Progress::BodyTooLarge
  LengthMismatch,  // the body ended before its Content-Length, or went past it
  BadFraming,      // RequestReader::Progress::BadFraming
};

enum class ReadUntil { Head, Whole };

// Reads one request from a connected socket into `reader` until it ends as above; no read waits
// past `deadline`. Bytes that have already arrived behind a complete request are read too, so
// that a body longer than its length is told however the reads split it. With ReadUntil::Head
// it stops as soon as the head has arrived; a second call goes on from there.
ReadEnd read_request(int connection, RequestReader& reader, RequestClock::time_point deadline,
                     ReadUntil until = ReadUntil::Whole);

// After a refusal: ends the sending side, so the client sees the reply and the end of it, then
// reads and drops at most `most` bytes of what the client still sends, until it closes, a read
// fails or `until` passes. Closing with unread bytes would reset the connection and could lose
// the reply on its way.
void drain_before_close(int connection, RequestClock::time_point until,
                        std::uint64_t most = UINT64_MAX);

bool host_is_console(std::string_view host);
// Compares every byte before deciding, so the time taken does not tell where tokens differ.
bool token_matches(std::string_view given, std::string_view expected);

// Status line, eight header lines (the last two forbid framing), then the body; false when a
// write failed or the whole reply had not left for the client by `deadline`. A reply cut by its
// deadline resets the connection when it closes, so nothing of it stays queued for the client.
bool write_reply_by(int connection, std::string_view status, std::string_view body,
                    std::string_view content_type, RequestClock::time_point deadline);
// write_reply_by with the deadline kReplyDeadline from now.
bool write_reply(int connection, std::string_view status, std::string_view body,
                 std::string_view content_type);
// 200 with {"ok":true}, or with the error body carrying the failure's message.
bool write_outcome(int connection, const Result<void, std::string>& outcome);

// A refused action: 200 OK with {"ok":false,"error":message}.
bool write_json_error(int connection, std::string_view message);

// Reads, checks and answers one request, then closes the connection. The Host, and a POST's
// token, are judged as soon as the head has arrived: a request that fails them is answered at
// once, and no more of it is read than a body within the body limit. The request must have
// arrived whole by `deadline`.
bool handle_request(UniqueFd connection, const ConsoleContext& context,
                    RequestClock::time_point deadline);

// Serves the console on the listening socket for the life of the process.
[[noreturn]] void run_accept_loop(int listener, std::shared_ptr<const ConsoleContext> context);

}  // namespace fv
