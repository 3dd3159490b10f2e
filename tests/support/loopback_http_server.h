// A small HTTP/1.1 server on 127.0.0.1 for tests that stand in for chain RPC endpoints.
//
// Replies are scripted per request path (query strings ignored). A path holds a queue of
// replies: each request takes the front one, and the last one stays for every later request.
// Paths without a script answer 404. Connections stay open for further requests, as a real
// endpoint's do, unless the connection policy says otherwise; one left idle for 10 seconds is
// closed without notice.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fv::test {

struct ScriptedReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::string location;              // sent as a Location header when not empty
  bool close_without_reply = false;  // read the request, then close: no response at all
  bool cut_body = false;             // announce the whole body, send half of it, then close
  bool interim_only = false;         // send an interim "100 Continue", then close: no final reply
  // Held this long before it is sent, as a slow node's answer.
  std::chrono::milliseconds delay{0};

  ScriptedReply() = default;
  ScriptedReply(int status, std::string body) : status(status), body(std::move(body)) {}
  static ScriptedReply redirect(int status, std::string location, std::string body = "") {
    ScriptedReply r(status, std::move(body));
    r.location = std::move(location);
    return r;
  }
  static ScriptedReply no_reply() {
    ScriptedReply r;
    r.close_without_reply = true;
    return r;
  }
  static ScriptedReply interim_then_close() {
    ScriptedReply r;
    r.interim_only = true;
    return r;
  }
  static ScriptedReply slow(std::chrono::milliseconds delay, int status, std::string body) {
    ScriptedReply r(status, std::move(body));
    r.delay = delay;
    return r;
  }
  static ScriptedReply broken_body(int status, std::string body) {
    ScriptedReply r(status, std::move(body));
    r.cut_body = true;
    return r;
  }
};

// What the server does with a connection after each reply.
enum class ConnectionPolicy : std::uint8_t {
  KeepOpen,        // serve the next request on it
  CloseAnnounced,  // reply with "Connection: close", then close it
  CloseSilently,   // close it without saying so in the reply, as an idle time-out does
};

struct ReceivedRequest {
  std::string method;
  std::string path;                            // without the query string
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class LoopbackHttpServer {
 public:
  LoopbackHttpServer();  // binds 127.0.0.1 on a free port and starts serving
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}"
  std::string base_url() const;

  // Replaces the path's script with one reply that answers every request.
  void set_reply(const std::string& path, ScriptedReply reply);
  // Replaces the path's script with a queue of replies.
  void set_replies(const std::string& path, std::vector<ScriptedReply> replies);
  void clear_replies();
  void set_connection_policy(ConnectionPolicy policy);
  // Connections accepted so far.
  std::size_t connection_count() const;

  std::size_t request_count(const std::string& path) const;
  // Requests whose path starts with `prefix`, e.g. "/a/" for every call to endpoint "{base}/a".
  std::size_t request_count_under(const std::string& prefix) const;
  // Blocks until `path` has seen at least `count` requests; false when `limit` passed first.
  // A request counts as soon as it has been read, before its reply is sent.
  // For tests whose client runs on another thread (a watcher), never for timing assertions.
  bool wait_for_requests(const std::string& path, std::size_t count,
                         std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  std::size_t total_requests() const;
  std::vector<ReceivedRequest> requests() const;  // in arrival order
  // The path of every request in arrival order.
  std::vector<std::string> request_paths() const;

 private:
  void serve();
  void serve_connection(int fd);
  // Answers one request; false when the connection is to be closed afterwards.
  bool answer(int fd, const ReceivedRequest& request);
  ScriptedReply next_reply(const ReceivedRequest& request);

  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::map<std::string, std::deque<ScriptedReply>> scripts_;
  std::vector<ReceivedRequest> requests_;
  ConnectionPolicy policy_ = ConnectionPolicy::KeepOpen;
  std::size_t connections_ = 0;
  std::vector<std::thread> connection_threads_;
};

// A loopback URL on which nothing listens (a port that was just bound and released).
std::string unused_loopback_url();

}  // namespace fv::test
