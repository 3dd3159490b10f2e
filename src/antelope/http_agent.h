// The HTTP client used for chain calls, the update manifest and pushes (libcurl underneath).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace fv {

// The open connections of an agent, kept between its requests; safe to use from several threads.
struct HttpConnections;
std::shared_ptr<HttpConnections> make_http_connections();

// One client: its settings and its open connections. Requests made with the same agent (or a
// copy of it) reuse an open connection to the same endpoint, and a new connection resumes an
// earlier TLS session with that endpoint where it can; a connection the endpoint closed is
// opened again. No proxy, TLS certificates checked against the system's public roots, at most 5
// redirects (never from HTTPS to plain HTTP).
struct HttpAgent {
  long connect_timeout_ms = 6000;
  long total_timeout_ms = 12000;
  std::shared_ptr<HttpConnections> connections = make_http_connections();
};

// A response was received (any status, after at most 5 redirects). The body holds at most the cap
// the caller gave for that status class; `body_complete` is false when the cap cut it or the
// body could not be read to its end, and `body_failed` is true in the second case (the
// connection broke or timed out after the headers).
struct HttpResponse {
  long status = 0;
  std::string body;
  bool body_complete = true;
  bool body_failed = false;
};

// No response at all: name look-up, connection, TLS, time-out, too many redirects.
struct HttpTransportError {
  std::string description;
};

using HttpResult = std::variant<HttpResponse, HttpTransportError>;

// Caps on what is buffered of a body while it is read: bytes beyond the cap are never kept.
struct HttpBodyCaps {
  std::size_t success_body = 512 * 1024;  // status below 400
  std::size_t error_body = 16 * 1024;     // status 400 or more
};

HttpResult http_post_json(const HttpAgent& agent, const std::string& url, std::string_view body,
                          const HttpBodyCaps& caps);
HttpResult http_get(const HttpAgent& agent, const std::string& url, const HttpBodyCaps& caps);

}  // namespace fv
