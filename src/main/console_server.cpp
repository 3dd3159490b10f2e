#include "src/main/console_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "src/base/decimal.h"
#include "src/base/text.h"
#include "src/base/utf8.h"
#include "src/base/write_all.h"
#include "src/guard/shared_guard.h"
#include "src/main/console_text.h"
#include "src/main/routes.h"
#include "src/platform/detached_thread.h"
#include "src/yubikey/signer_info.h"

namespace fv {
namespace {

constexpr std::string_view kHeaderEnd = "\r\n\r\n";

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

// A failure that lasts (no descriptor free while a connection waits in the backlog) fails every
// accept at once; resting briefly keeps the loop from spinning on it.
void rest_after_failed_accept(int error) {
  if (error == EINTR) return;
  std::this_thread::sleep_for(kAcceptRetryDelay);
}

bool mark_close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

void serve_connection(std::shared_ptr<const ConsoleContext> context, UniqueFd connection) {
  try {
    (void)handle_request(std::move(connection), *context);
  } catch (...) {
    // A failing route must not take the process down; the connection is simply dropped (it
    // closed with the request's descriptor on the way out).
  }
  g_live_connections.fetch_sub(1);
}

}  // namespace

std::size_t content_length_of(std::string_view header_block) {
  std::size_t length = 0;
  bool found = false;
  for_each_piece(header_block, "\n", [&](std::string_view line) {
    if (found) return;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    constexpr std::string_view kName = "content-length:";
    if (!equal_ignoring_ascii_case(line.substr(0, kName.size()), kName)) return;
    found = true;
    std::string_view digits = trim_white_space(line.substr(kName.size()));
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    const auto parsed = parse_u64(digits);
    if (!parsed.ok()) {
      // A number too large for 64 bits is still a large number.
      if (parsed.error() == DecimalError::TooLarge) length = kMaxBodyBytes;
      return;
    }
    length = *parsed > kMaxBodyBytes ? kMaxBodyBytes : static_cast<std::size_t>(*parsed);
  });
  return length;
}

RequestReader::RequestReader() {
  bytes_.reserve(kMaxRequestBytes + kReadChunk);
}

RequestReader::Progress RequestReader::add(std::string_view chunk) {
  bytes_.append(chunk);
  if (bytes_.size() > kMaxRequestBytes) return Progress::TooLarge;
  if (!complete_at_) {
    const std::size_t header_end = bytes_.view().find(kHeaderEnd);
    if (header_end != std::string_view::npos) {
      const std::string_view head = bytes_.view().substr(0, header_end);
      complete_at_ = header_end + kHeaderEnd.size() + content_length_of(head);
    }
  }
  if (complete_at_ && bytes_.size() >= *complete_at_) return Progress::Complete;
  return Progress::NeedMore;
}

std::optional<HttpRequest> parse_request(std::string_view bytes) {
  if (bytes.size() > kMaxRequestBytes) return std::nullopt;
  const std::size_t header_end = bytes.find(kHeaderEnd);
  if (header_end == std::string_view::npos) return std::nullopt;

  // The head carries the token: read it into secret storage, never into a plain copy.
  SecretString head;
  head.reserve(3 * header_end);
  append_utf8_lossy(head, bytes.substr(0, header_end));
  std::string_view body = bytes.substr(header_end + kHeaderEnd.size());
  if (body.size() > kMaxBodyBytes) body = body.substr(0, kMaxBodyBytes);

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
      request.host = ascii_lower(trim_white_space(value));
    } else if (name == "x-fv-token") {
      request.token = SecretString(trim_white_space(value));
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

bool write_reply(int connection, std::string_view status, std::string_view body,
                 std::string_view content_type) {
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
  // Head and body in one go: the busy reply is followed by a close that resets the connection
  // when the client's request is still unread, and a body left queued behind the head would be
  // lost with it.
  return send_all(connection, head, body);
}

bool write_json_error(int connection, std::string_view message) {
  return write_reply(connection, "200 OK", json_error_body(message), "application/json");
}

bool write_outcome(int connection, const Result<void, std::string>& outcome) {
  if (!outcome) return write_json_error(connection, outcome.error());
  return write_reply(connection, "200 OK", "{\"ok\":true}", "application/json");
}

bool handle_request(UniqueFd connection_fd, const ConsoleContext& context) {
  const int connection = connection_fd.get();
  struct timeval timeout {};
  timeout.tv_sec = kReceiveTimeoutSecs;
  (void)::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  // Every buffer that may hold a PIN or key is secret storage, wiped on every way out.
  RequestReader reader;
  bool readable = true;
  SecretBytes chunk(kReadChunk);
  std::optional<HttpRequest> request;
  while (true) {
    const ssize_t received = ::recv(connection, chunk.data(), chunk.size(), 0);
    if (received < 0) {
      if (errno == EINTR) continue;
      readable = false;  // the time-out included
      break;
    }
    if (received == 0) break;
    const auto progress = reader.add(std::string_view(reinterpret_cast<const char*>(chunk.data()),
                                                      static_cast<std::size_t>(received)));
    if (progress == RequestReader::Progress::TooLarge) {
      readable = false;
      break;
    }
    if (progress == RequestReader::Progress::Complete) break;
  }

  if (readable) request = parse_request(reader.bytes());

  bool written;
  if (!request) {
    written = write_reply(connection, "400 Bad Request", "bad request", "text/plain");
  } else if (!host_is_console(request->host)) {
    written = write_reply(connection, "403 Forbidden", "forbidden host", "text/plain");
  } else if (request->method == "GET") {
    written = dispatch_route(connection, *request, context);
  } else if (request->method == "POST") {
    if (token_matches(request->token.view(), context.token.view())) {
      written = dispatch_route(connection, *request, context);
    } else {
      written = write_reply(connection, "403 Forbidden", json_error_body("missing or bad token"),
                            "application/json");
    }
  } else {
    written = write_reply(connection, "405 Method Not Allowed", "method not allowed", "text/plain");
  }
  return written;
}

void run_accept_loop(int listener, std::shared_ptr<const ConsoleContext> context) {
  while (true) {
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
      continue;
    }
    if (!mark_close_on_exec(connection.get())) continue;
    if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6) continue;
    if (g_live_connections.load() >= kMaxLiveConnections) {
      (void)write_reply(connection.get(), "503 Service Unavailable", "busy", "text/plain");
      continue;
    }
    g_live_connections.fetch_add(1);
    // Shared so the thread's body can be copied; whichever copy goes last closes the connection,
    // also when no thread starts.
    auto owned = std::make_shared<UniqueFd>(std::move(connection));
    const bool started =
        start_detached_thread([context, owned] { serve_connection(context, std::move(*owned)); });
    if (!started) g_live_connections.fetch_sub(1);
  }
}

}  // namespace fv
