#include "src/main/console_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "src/base/decimal.h"
#include "src/base/files.h"
#include "src/base/text.h"
#include "src/base/utf8.h"
#include "src/base/wait_ready.h"
#include "src/base/write_all.h"
#include "src/guard/shared_guard.h"
#include "src/main/console_text.h"
#include "src/main/routes.h"
#include "src/platform/connection_owner.h"
#include "src/platform/detached_thread.h"
#include "src/yubikey/signer_info.h"

namespace fv {
namespace {

constexpr std::string_view kHeaderEnd = "\r\n\r\n";
constexpr std::string_view kBadRequest = "400 Bad Request";
constexpr std::string_view kRequestTooLarge = "request too large (at most 4096 bytes of form data)";
constexpr std::string_view kHeadTooLarge = "request head too large (at most 16384 bytes)";
constexpr std::string_view kHeadAndBodyTooLarge =
    "request too large (at most 16384 bytes of head and form data)";
constexpr std::string_view kLengthRequired = "Content-Length required";
constexpr std::string_view kLengthMismatch = "body does not match its Content-Length";
constexpr std::string_view kOnlyItsUser = "this console serves only the user who started it";
constexpr std::string_view kStartedAsRoot =
    " — it runs as root (started with sudo?): stop it and start it again as yourself, without sudo";
constexpr std::string_view kOwnerUnknown = "the owner of this connection could not be told";

std::atomic<std::size_t> g_live_connections{0};

// Splits at every occurrence of `separator`; empty pieces are kept.
template <class F>
void for_each_piece(std::string_view text, std::string_view separator, F&& visit) {
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      visit(text.substr(start));
      return;
    }
    visit(text.substr(start, at - start));
    start = at + separator.size();
  }
}

// Visits the value of every header line called `name`. The name is read as parse_request reads
// it (white space around it dropped), so no spelling of a line can pass unseen here and be taken
// there. The block ends without its last line's end, so a carriage return there is the value's.
template <class F>
void for_each_header_value(std::string_view header_block, std::string_view name, F&& visit) {
  const char* const block_end = header_block.data() + header_block.size();
  for_each_piece(header_block, "\n", [&](std::string_view line) {
    const bool line_feed_follows = line.data() + line.size() < block_end;
    if (line_feed_follows && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    if (!equal_ignoring_ascii_case(trim_white_space(line.substr(0, colon)), name)) return;
    visit(line.substr(colon + 1));
  });
}

// HTTP's optional white space around a field value is spaces and tabs only: a value with any
// other control byte beside it is not the value it would be without.
std::string_view trim_optional_white_space(std::string_view value) {
  const std::size_t first = value.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return value.substr(first, value.find_last_not_of(" \t") - first + 1);
}

bool would_block(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

// A failure that lasts (no descriptor free while a connection waits in the backlog) fails every
// accept at once; resting briefly keeps the loop from spinning on it.
void rest_after_failed_accept(int error) {
  if (would_block(error)) return;
  std::this_thread::sleep_for(kAcceptRetryDelay);
}

bool mark_close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

bool set_blocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  const int wanted = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
  return wanted == flags || ::fcntl(fd, F_SETFL, wanted) == 0;
}

void serve_connection(std::shared_ptr<const ConsoleContext> context, UniqueFd connection,
                      RequestClock::time_point deadline) {
  try {
    (void)handle_request(std::move(connection), *context, deadline);
  } catch (...) {
    // A failing route must not take the process down; the connection is simply dropped (it
    // closed with the request's descriptor on the way out).
  }
  g_live_connections.fetch_sub(1);
}

// A refused "busy" connection whose client is still sending or reading its reply.
struct DrainingRefusal {
  UniqueFd connection;
  RequestClock::time_point until;
};

// Reads and drops what has arrived, without waiting; false once the client has closed or the
// connection failed.
bool drop_arrived(int connection, SecretBytes& scratch) {
  // A client that sends without pause gets its share and waits for the next turn.
  for (int turn = 0; turn < 8; ++turn) {
    const ssize_t received = ::recv(connection, scratch.data(), scratch.size(), MSG_DONTWAIT);
    if (received > 0) continue;
    return received < 0 && would_block(errno);
  }
  return true;
}

// The console holds the operator's guard and keys, and its page carries the token: only programs
// of the user it runs as are served. Any other connection, and one whose owner cannot be told, is
// answered 403 at once and closed before a byte of its request is read, so it reaches no route and
// takes no connection thread. Nothing here waits for the client: the kernel is asked, and the
// reply goes only as far as the system takes it at once. False when the connection was refused.
bool serve_console_user_only(int connection, const sockaddr_storage& peer) {
  Result<uid_t, std::string> owner = fail(std::string("not an IPv4 connection"));
  if (peer.ss_family == AF_INET) {
    sockaddr_in local{};
    socklen_t local_length = sizeof local;
    sockaddr_in client{};
    std::memcpy(&client, &peer, sizeof client);
    if (::getsockname(connection, reinterpret_cast<sockaddr*>(&local), &local_length) == 0) {
      owner = connection_owner(local, client);
    } else {
      owner = fail(os_error_text(errno));
    }
  }
  if (owner && *owner == ::geteuid()) return true;
  std::string refusal;
  if (owner) {
    refusal.append(kOnlyItsUser);
    if (::geteuid() == 0) refusal.append(kStartedAsRoot);
  } else {
    refusal.append(kOwnerUnknown).append(" (").append(owner.error()).append("), and ");
    refusal.append(kOnlyItsUser);
  }
  (void)write_reply_by(connection, "403 Forbidden", refusal, "text/plain", RequestClock::now());
  // The end of the reply goes out before the close, which resets a connection with unread bytes.
  (void)::shutdown(connection, SHUT_WR);
  return false;
}

// The accept loop's answer when every connection thread is taken. Nothing here waits: the
// socket is non-blocking, and its client's request is read and dropped by the loop's own waits.
void refuse_busy(UniqueFd connection, std::deque<DrainingRefusal>& draining) {
  if (!set_blocking(connection.get(), false)) return;
  (void)write_reply_by(connection.get(), "503 Service Unavailable", "busy", "text/plain",
                       RequestClock::now());
  if (::shutdown(connection.get(), SHUT_WR) != 0) return;
  if (draining.size() >= kMaxDrainingRefusals) draining.pop_front();  // it had the longest
  draining.push_back({std::move(connection), RequestClock::now() + kDrainLimit});
}

void accept_one(int listener, const std::shared_ptr<const ConsoleContext>& context,
                std::deque<DrainingRefusal>& draining) {
  struct sockaddr_storage peer {};
  socklen_t peer_length = sizeof peer;
#ifdef SOCK_CLOEXEC
  UniqueFd connection(
      ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC));
#else
  UniqueFd connection(::accept(listener, reinterpret_cast<sockaddr*>(&peer), &peer_length));
#endif
  if (!connection) {
    rest_after_failed_accept(errno);
    return;
  }
  const RequestClock::time_point deadline = RequestClock::now() + kRequestDeadline;
  if (!mark_close_on_exec(connection.get())) return;
  if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6) return;
  if (!serve_console_user_only(connection.get(), peer)) return;
  if (g_live_connections.load() >= kMaxLiveConnections) {
    refuse_busy(std::move(connection), draining);
    return;
  }
  // Some systems hand the listener's non-blocking mode on to the accepted socket.
  if (!set_blocking(connection.get(), true)) return;
  g_live_connections.fetch_add(1);
  // Shared so the thread's body can be copied; whichever copy goes last closes the connection,
  // also when no thread starts.
  auto owned = std::make_shared<UniqueFd>(std::move(connection));
  const bool started = start_detached_thread(
      [context, owned, deadline] { serve_connection(context, std::move(*owned), deadline); });
  if (!started) g_live_connections.fetch_sub(1);
}

}  // namespace

Result<std::optional<std::uint64_t>, std::string_view> content_length_of(
    std::string_view header_block) {
  std::optional<std::uint64_t> length;
  bool readable = true;
  bool conflicting = false;
  for_each_header_value(header_block, "content-length", [&](std::string_view rest) {
    const std::string_view digits = trim_optional_white_space(rest);
    // Digits only: a sign, a list or an empty value is no length, never a length of 0.
    const bool all_digits =
        !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    if (!all_digits) {
      readable = false;
      return;
    }
    const auto parsed = parse_u64(digits);
    // A number too large for 64 bits is still a large number.
    const std::uint64_t value = parsed.ok() ? *parsed : UINT64_MAX;
    if (length && *length != value) conflicting = true;
    length = value;
  });
  if (!readable) return fail(kBadContentLength);
  if (conflicting) return fail(kConflictingContentLength);
  return length;
}

bool has_transfer_encoding(std::string_view header_block) {
  bool found = false;
  for_each_header_value(header_block, "transfer-encoding", [&](std::string_view) { found = true; });
  return found;
}

RequestReader::RequestReader() {
  bytes_.reserve(kMaxRequestBytes + kReadChunk);
}

RequestReader::Progress RequestReader::add(std::string_view chunk) {
  bytes_.append(chunk);
  progress_ = judge();
  return progress_;
}

RequestReader::Progress RequestReader::judge() {
  if (!body_start_) {
    // Only a blank line within the request limit ends the head, wherever the reads ended.
    const std::size_t header_end = bytes_.view().substr(0, kMaxRequestBytes).find(kHeaderEnd);
    if (header_end == std::string_view::npos) {
      return bytes_.size() > kMaxRequestBytes ? Progress::TooLarge : Progress::NeedMore;
    }
    const std::string_view head = bytes_.view().substr(0, header_end);
    body_start_ = header_end + kHeaderEnd.size();
    // A body whose end cannot be told is never guessed at: the console takes no chunked body.
    const auto length = content_length_of(head);
    if (has_transfer_encoding(head)) {
      refusal_ = kNoTransferCoding;
    } else if (!length) {
      refusal_ = length.error();
    } else {
      content_length_ = *length;
    }
  }
  if (!refusal_.empty()) return Progress::BadFraming;
  // Refused as soon as it is known, before any more of it is read.
  const std::uint64_t announced = content_length_.value_or(0);
  if (announced > kMaxBodyBytes) return Progress::BodyTooLarge;
  // The body bytes each limit allows, in the order a tie is told: the first limit that the body
  // passes decides. Bytes past the announced length are no part of this request, and no part of
  // another: the connection carries one.
  struct Limit {
    std::uint64_t most;
    Progress refusal;
  };
  const Limit limits[] = {
      {kMaxBodyBytes, Progress::BodyTooLarge},
      {kMaxRequestBytes - *body_start_, Progress::TooLarge},
      {content_length_.value_or(UINT64_MAX), Progress::LengthMismatch},
  };
  const std::size_t body = bytes_.size() - *body_start_;
  const Limit* passed = nullptr;
  for (const Limit& limit : limits) {
    if (body > limit.most && (!passed || limit.most < passed->most)) passed = &limit;
  }
  if (passed) return passed->refusal;
  return body >= announced ? Progress::Complete : Progress::NeedMore;
}

std::uint64_t RequestReader::body_bytes_awaited() const {
  if (progress_ != Progress::NeedMore || !body_start_) return 0;
  return content_length_.value_or(0) - (bytes_.size() - *body_start_);
}

ReadEnd read_request(int connection, RequestReader& reader, RequestClock::time_point deadline,
                     ReadUntil until) {
  SecretBytes chunk(kReadChunk);
  while (true) {
    if (until == ReadUntil::Head && !reader.head_incomplete()) return ReadEnd::HeadArrived;
    switch (reader.progress()) {
      case RequestReader::Progress::NeedMore:
      case RequestReader::Progress::Complete:
        break;
      case RequestReader::Progress::TooLarge:
        return ReadEnd::TooLarge;
      case RequestReader::Progress::BodyTooLarge:
        return ReadEnd::BodyTooLarge;
      case RequestReader::Progress::LengthMismatch:
        return ReadEnd::LengthMismatch;
      case RequestReader::Progress::BadFraming:
        return ReadEnd::BadFraming;
    }
    // Once complete, only what has already arrived is looked at: the client may well wait for
    // the reply without sending anything more.
    const bool complete = reader.progress() == RequestReader::Progress::Complete;
    if (!complete && !wait_ready(connection, POLLIN, deadline)) return ReadEnd::TimedOut;
    const ssize_t received = ::recv(connection, chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (received < 0) {
      if (complete) return ReadEnd::Complete;
      if (would_block(errno)) continue;
      return ReadEnd::Failed;
    }
    if (received == 0) {
      if (complete) return ReadEnd::Complete;
      // A head that named a length and is still being read has a body short of it.
      return reader.has_content_length() ? ReadEnd::LengthMismatch : ReadEnd::PeerFinished;
    }
    (void)reader.add(std::string_view(reinterpret_cast<const char*>(chunk.data()),
                                      static_cast<std::size_t>(received)));
  }
}

void drain_before_close(int connection, RequestClock::time_point until, std::uint64_t most) {
  if (::shutdown(connection, SHUT_WR) != 0) return;
  SecretBytes scratch(kReadChunk);  // what is dropped may be part of a passphrase
  while (most > 0 && wait_ready(connection, POLLIN, until)) {
    const std::size_t wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(most, scratch.size()));
    const ssize_t received = ::recv(connection, scratch.data(), wanted, MSG_DONTWAIT);
    if (received == 0 || (received < 0 && !would_block(errno))) return;
    if (received > 0) most -= static_cast<std::uint64_t>(received);
  }
}

std::optional<HttpRequest> parse_request(std::string_view bytes) {
  if (bytes.size() > kMaxRequestBytes) return std::nullopt;
  const std::size_t header_end = bytes.find(kHeaderEnd);
  if (header_end == std::string_view::npos) return std::nullopt;
  const std::string_view body = bytes.substr(header_end + kHeaderEnd.size());
  if (body.size() > kMaxBodyBytes) return std::nullopt;

  // The head carries the token: read it into secret storage, never into a plain copy.
  SecretString head;
  head.reserve(3 * header_end);
  append_utf8_lossy(head, bytes.substr(0, header_end));

  HttpRequest request;
  request.body.reserve(body.size());
  append_utf8_lossy(request.body, body);
  bool first = true;
  bool request_line_ok = false;
  for_each_piece(head.view(), "\r\n", [&](std::string_view line) {
    if (first) {
      first = false;
      int word = 0;
      for_each_piece(line, " ", [&](std::string_view piece) {
        if (word == 0) request.method = std::string(piece);
        if (word == 1) {
          const std::size_t question = piece.find('?');
          request.path = std::string(piece.substr(0, question));
          if (question != std::string_view::npos) request.query = piece.substr(question + 1);
        }
        ++word;
      });
      request_line_ok = word >= 2;
      return;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string name = ascii_lower(trim_white_space(line.substr(0, colon)));
    const std::string_view value = line.substr(colon + 1);
    if (name == "host") {
      request.host = ascii_lower(trim_optional_white_space(value));
    } else if (name == "x-fv-token") {
      request.token = SecretString(trim_optional_white_space(value));
    }
  });
  if (!request_line_ok) return std::nullopt;
  return request;
}

std::uint8_t copy_slot(const ConsoleContext& context) {
  auto lock = context.shared->lock();
  if (!lock) return kDefaultSignerSlot;
  return (*lock)->slot;
}

bool host_is_console(std::string_view host) {
  const std::string port = std::to_string(kConsolePort);
  return host == std::string(kConsoleAddress) + ":" + port || host == "localhost:" + port;
}

bool token_matches(std::string_view given, std::string_view expected) {
  if (expected.empty()) return false;
  return equal_constant_time(given.data(), given.size(), expected.data(), expected.size());
}

bool write_reply_by(int connection, std::string_view status, std::string_view body,
                    std::string_view content_type, RequestClock::time_point deadline) {
  std::string head;
  head.reserve(280);
  head.append("HTTP/1.1 ").append(status).append("\r\n");
  head.append("Content-Type: ").append(content_type).append("\r\n");
  head.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  head.append("Cache-Control: no-store\r\n");
  head.append("X-Content-Type-Options: nosniff\r\n");
  head.append("Connection: close\r\n");
  // No other page may frame the console and steer the operator's clicks into it.
  head.append("X-Frame-Options: DENY\r\n");
  head.append("Content-Security-Policy: frame-ancestors 'none'\r\n\r\n");
  // Head and body in one go: a client still sending when its refusal stops draining gets a reset,
  // and a body left queued behind the head would be lost with it.
  if (send_all(connection, head, body, deadline)) return true;
  if (errno == ETIMEDOUT) {
    // The close resets the connection instead of leaving the rest queued for a client that does
    // not read; the client is told that its reply did not arrive whole.
    const linger abort_on_close{1, 0};
    (void)::setsockopt(connection, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  }
  return false;
}

bool write_reply(int connection, std::string_view status, std::string_view body,
                 std::string_view content_type) {
  return write_reply_by(connection, status, body, content_type,
                        RequestClock::now() + kReplyDeadline);
}

bool write_json_error(int connection, std::string_view message) {
  return write_reply(connection, "200 OK", json_error_body(message), "application/json");
}

bool write_outcome(int connection, const Result<void, std::string>& outcome) {
  if (!outcome) return write_json_error(connection, outcome.error());
  return write_reply(connection, "200 OK", "{\"ok\":true}", "application/json");
}

namespace {

// A page of another origin (or a name that rebinds to this computer) is answered as soon as its
// head has arrived: nothing of its body is read or waited for, so a flood of such requests holds
// no connection thread for longer than it takes to read a head.
bool refuse_foreign_host(int connection) {
  return write_reply(connection, "403 Forbidden", "forbidden host", "text/plain");
}

// Answered at once too; the rest of a body within the body limit is read and dropped, so that a
// page left open across a restart reads why its action was refused instead of a reset. Nothing
// of a longer body, or of one whose length cannot be told, is read.
bool refuse_bad_token(int connection, const RequestReader& reader) {
  const bool written = write_reply(connection, "403 Forbidden",
                                   json_error_body("missing or bad token"), "application/json");
  if (written) {
    drain_before_close(connection, RequestClock::now() + kDrainLimit, reader.body_bytes_awaited());
  }
  return written;
}

// Answers a request whose head passed the Host and token checks, or that had no readable head.
bool answer_request(int connection, const RequestReader& reader, ReadEnd end,
                    const ConsoleContext& context) {
  std::optional<HttpRequest> request;
  if (end == ReadEnd::Complete || end == ReadEnd::PeerFinished) {
    request = parse_request(reader.bytes());
  }
  // The client may still be sending what was not read. A head that did not end within the limit
  // had no Host to judge, so nothing more of it is waited for: a page of another origin could
  // otherwise hold the connection with a long address and a large body.
  bool unread =
      end == ReadEnd::TimedOut || (end == ReadEnd::TooLarge && !reader.head_incomplete()) ||
      end == ReadEnd::BodyTooLarge || end == ReadEnd::LengthMismatch || end == ReadEnd::BadFraming;

  bool written;
  if (end == ReadEnd::TooLarge) {
    written = write_reply(
        connection, kBadRequest,
        json_error_body(reader.head_incomplete() ? kHeadTooLarge : kHeadAndBodyTooLarge),
        "application/json");
  } else if (end == ReadEnd::BadFraming) {
    written =
        write_reply(connection, kBadRequest, json_error_body(reader.refusal()), "application/json");
  } else if (end == ReadEnd::BodyTooLarge) {
    written =
        write_reply(connection, kBadRequest, json_error_body(kRequestTooLarge), "application/json");
  } else if (end == ReadEnd::LengthMismatch) {
    // A body cut short or run long is not the one announced, and never acted on.
    written =
        write_reply(connection, kBadRequest, json_error_body(kLengthMismatch), "application/json");
  } else if (!request) {
    written = write_reply(connection, kBadRequest, "bad request", "text/plain");
  } else if (request->method == "POST" && !reader.has_content_length() &&
             (!request->body.empty() || !required_fields(request->path).empty())) {
    // Without a length there is no telling whether the whole body has arrived, nor, for a
    // route that reads a form, whether one is still on its way.
    written =
        write_reply(connection, kBadRequest, json_error_body(kLengthRequired), "application/json");
    unread = true;
  } else if (request->method == "GET" || request->method == "POST") {
    written = dispatch_route(connection, *request, context);
  } else {
    written = write_reply(connection, "405 Method Not Allowed", "method not allowed", "text/plain");
  }
  // A reply that failed or ran out of time is not waited on further.
  if (unread && written) drain_before_close(connection, RequestClock::now() + kDrainLimit);
  return written;
}

}  // namespace

bool handle_request(UniqueFd connection_fd, const ConsoleContext& context,
                    RequestClock::time_point deadline) {
  const int connection = connection_fd.get();
  // Every buffer that may hold a PIN or key is secret storage, wiped on every way out.
  RequestReader reader;
  ReadEnd end = read_request(connection, reader, deadline, ReadUntil::Head);
  if (end == ReadEnd::HeadArrived) {
    // A head without a request line is answered as unreadable once the reading has ended.
    if (const std::optional<HttpRequest> head = parse_request(reader.head())) {
      if (!host_is_console(head->host)) return refuse_foreign_host(connection);
      if (head->method == "POST" && !token_matches(head->token.view(), context.token.view())) {
        return refuse_bad_token(connection, reader);
      }
    }
    end = read_request(connection, reader, deadline);
  }
  return answer_request(connection, reader, end, context);
}

void run_accept_loop(int listener, std::shared_ptr<const ConsoleContext> context) {
  // A client that gives up between the wait and the accept must not leave the loop stuck in it.
  (void)set_blocking(listener, false);
  std::deque<DrainingRefusal> draining;  // oldest first, so the first one ends first
  std::vector<pollfd> waits;
  SecretBytes scratch(kReadChunk);
  while (true) {
    waits.assign(1, pollfd{listener, POLLIN, 0});
    for (const DrainingRefusal& refusal : draining) {
      waits.push_back(pollfd{refusal.connection.get(), POLLIN, 0});
    }
    const int timeout = draining.empty() ? -1 : poll_millis_until(draining.front().until);
    if (::poll(waits.data(), waits.size(), timeout) < 0) {
      rest_after_failed_accept(errno);
      continue;
    }
    const RequestClock::time_point now = RequestClock::now();
    std::size_t index = 1;
    for (auto refusal = draining.begin(); refusal != draining.end(); ++index) {
      bool keep = now < refusal->until;
      if (keep && waits[index].revents != 0)
        keep = drop_arrived(refusal->connection.get(), scratch);
      refusal = keep ? std::next(refusal) : draining.erase(refusal);
    }
    if (waits[0].revents != 0) accept_one(listener, context, draining);
  }
}

}  // namespace fv
