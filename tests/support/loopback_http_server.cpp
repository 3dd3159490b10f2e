#include "tests/support/loopback_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace fv::test {
namespace {

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // SO_NOSIGPIPE is set on each socket instead
#endif

void prepare_socket(int fd) {
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#ifdef SO_NOSIGPIPE
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
}

constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
constexpr std::size_t kMaxRequestBody = 4 * 1024 * 1024;
// How long a kept connection may wait for its next request, and a request for its next bytes.
constexpr int kIdleLimitMs = 10000;
constexpr int kStallLimitMs = 5000;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, kSendFlags);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// Appends what the client sends next to `data`; false on its end, an error, the time limit or
// the server stopping (its wake pipe readable).
bool receive_more(int fd, int wake_fd, std::string& data, int limit_ms) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  if (::poll(fds, 2, limit_ms) <= 0 || fds[1].revents != 0) return false;
  char buf[16384];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n <= 0) return false;
  data.append(buf, static_cast<std::size_t>(n));
  return true;
}

// Reads one request from the connection's bytes (`data` keeps what follows it); false when the
// client sent nothing usable.
bool read_request(int fd, int wake_fd, std::string& data, ReceivedRequest& out) {
  std::size_t header_end;
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxHeaderBytes) return false;
    if (!receive_more(fd, wake_fd, data, data.empty() ? kIdleLimitMs : kStallLimitMs)) {
      return false;
    }
  }
  const std::string head = data.substr(0, header_end);
  std::string rest = data.substr(header_end + 4);

  const auto line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  const auto sp1 = request_line.find(' ');
  const auto sp2 = request_line.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
  out.method = request_line.substr(0, sp1);
  out.path = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  out.path = out.path.substr(0, out.path.find('?'));

  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    auto next = head.find("\r\n", pos);
    if (next == std::string::npos) next = head.size();
    const std::string line = head.substr(pos, next - pos);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      out.headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
    }
    pos = next + 2;
  }

  std::size_t length = 0;
  if (auto it = out.headers.find("content-length"); it != out.headers.end()) {
    length = std::min<std::size_t>(std::strtoull(it->second.c_str(), nullptr, 10), kMaxRequestBody);
  }
  if (auto it = out.headers.find("expect");
      it != out.headers.end() && lower(it->second) == "100-continue") {
    static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    send_all(fd, kContinue, sizeof kContinue - 1);
  }
  while (rest.size() < length) {
    if (!receive_more(fd, wake_fd, rest, kStallLimitMs)) return false;
  }
  out.body = rest.substr(0, length);
  data = rest.substr(length);
  return true;
}

}  // namespace

LoopbackHttpServer::LoopbackHttpServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listen_fd_ < 0) throw std::runtime_error("loopback server: socket failed");
  prepare_socket(listen_fd_);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe(wake_pipe_) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("loopback server: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  ::fcntl(wake_pipe_[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(wake_pipe_[1], F_SETFD, FD_CLOEXEC);
  thread_ = std::thread([this] { serve(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  const char stop = 1;
  (void)!::write(wake_pipe_[1], &stop, 1);
  thread_.join();
  // No new connection threads start once the accepting thread has ended.
  for (auto& t : connection_threads_) t.join();
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
}

std::string LoopbackHttpServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void LoopbackHttpServer::set_reply(const std::string& path, ScriptedReply reply) {
  set_replies(path, {std::move(reply)});
}

void LoopbackHttpServer::set_replies(const std::string& path, std::vector<ScriptedReply> replies) {
  std::lock_guard lock(mutex_);
  scripts_[path] = std::deque<ScriptedReply>(replies.begin(), replies.end());
}

void LoopbackHttpServer::clear_replies() {
  std::lock_guard lock(mutex_);
  scripts_.clear();
}

void LoopbackHttpServer::set_connection_policy(ConnectionPolicy policy) {
  std::lock_guard lock(mutex_);
  policy_ = policy;
}

std::size_t LoopbackHttpServer::connection_count() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

std::size_t LoopbackHttpServer::request_count(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(requests_.begin(), requests_.end(),
                    [&](const ReceivedRequest& r) { return r.path == path; }));
}

std::size_t LoopbackHttpServer::request_count_under(const std::string& prefix) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(requests_.begin(), requests_.end(),
                    [&](const ReceivedRequest& r) { return r.path.starts_with(prefix); }));
}

bool LoopbackHttpServer::wait_for_requests(const std::string& path, std::size_t count,
                                           std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, limit, [&] {
    return static_cast<std::size_t>(
               std::count_if(requests_.begin(), requests_.end(),
                             [&](const ReceivedRequest& r) { return r.path == path; })) >= count;
  });
}

std::size_t LoopbackHttpServer::total_requests() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

std::vector<ReceivedRequest> LoopbackHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> LoopbackHttpServer::request_paths() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> paths;
  for (const auto& r : requests_) paths.push_back(r.path);
  return paths;
}

ScriptedReply LoopbackHttpServer::next_reply(const ReceivedRequest& request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(request);
  arrived_.notify_all();
  auto it = scripts_.find(request.path);
  if (it == scripts_.end() || it->second.empty()) {
    ScriptedReply not_found(404, "");
    not_found.content_type = "text/plain";
    return not_found;
  }
  ScriptedReply reply = it->second.front();
  if (it->second.size() > 1) it->second.pop_front();
  return reply;
}

void LoopbackHttpServer::serve() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    prepare_socket(fd);
    std::lock_guard lock(mutex_);
    ++connections_;
    connection_threads_.emplace_back([this, fd] {
      serve_connection(fd);
      ::close(fd);
    });
  }
}

void LoopbackHttpServer::serve_connection(int fd) {
  // A client that stops reading cannot hold the server.
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  std::string data;
  ReceivedRequest request;
  while (read_request(fd, wake_pipe_[0], data, request) && answer(fd, request)) {
    request = ReceivedRequest{};
  }
}

bool LoopbackHttpServer::answer(int fd, const ReceivedRequest& request) {
  const ScriptedReply reply = next_reply(request);
  if (reply.delay.count() > 0) {
    // Held, unless the server stops meanwhile.
    pollfd stop{wake_pipe_[0], POLLIN, 0};
    if (::poll(&stop, 1, static_cast<int>(reply.delay.count())) != 0) return false;
  }
  if (reply.close_without_reply) return false;
  if (reply.interim_only) {
    static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    send_all(fd, kContinue, sizeof kContinue - 1);
    return false;
  }
  ConnectionPolicy policy;
  {
    std::lock_guard lock(mutex_);
    policy = policy_;
  }
  const bool keep_open = policy == ConnectionPolicy::KeepOpen && !reply.cut_body;

  std::string message = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) +
                        "\r\nContent-Type: " + reply.content_type +
                        "\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n";
  if (!keep_open && policy != ConnectionPolicy::CloseSilently) message += "Connection: close\r\n";
  if (!reply.location.empty()) message += "Location: " + reply.location + "\r\n";
  message += "\r\n";
  // One send for the whole reply, as a real server's buffered write: no wait on the client's
  // acknowledgement of the head before the body goes out.
  message.append(reply.body, 0, reply.cut_body ? reply.body.size() / 2 : reply.body.size());
  if (!send_all(fd, message.data(), message.size())) return false;
  if (keep_open) return true;
  ::shutdown(fd, SHUT_WR);
  return false;
}

std::string unused_loopback_url() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

}  // namespace fv::test
