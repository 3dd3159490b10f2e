// A TCP relay on 127.0.0.1 that puts a network's distance in front of a loopback server: every
// byte is held for the one-way delay in each direction, and a new connection's first bytes wait
// one extra round trip, standing in for the TCP and TLS handshakes of a real endpoint.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fv::bench {

class DelayRelay {
 public:
  // Relays to 127.0.0.1:`target_port`; throws std::runtime_error when it cannot listen.
  DelayRelay(std::uint16_t target_port, std::chrono::milliseconds one_way);
  ~DelayRelay();
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;

  // "http://127.0.0.1:{port}"
  std::string base_url() const;
  // Connections the relay has accepted so far.
  std::size_t connections() const { return accepted_.load(); }

  struct Link;

 private:
  void serve();

  std::uint16_t target_port_;
  std::chrono::milliseconds one_way_;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> accepted_{0};
  std::mutex mutex_;
  std::vector<std::unique_ptr<Link>> links_;
  std::thread thread_;
};

}  // namespace fv::bench
