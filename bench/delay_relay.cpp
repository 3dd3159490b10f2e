/*
 * Relays loopback TCP connections while holding each chunk of data for a set time. One accept
 * thread pairs a client with a fresh connection to the target port and hands both descriptors to a
 * link, which runs one pipe per direction. In each pipe a reader thread stamps chunks with a
 * delivery time and a writer thread waits until then, the two sharing a mutex-guarded queue. End
 * of stream travels through that queue like data, so a half-close arrives after the bytes before
 * it and just as late.
 */
#include "bench/delay_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <stdexcept>

namespace fv::bench {
namespace {

using Clock = std::chrono::steady_clock;

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Nagle's algorithm could hold small writes back and add time beyond the configured delay.
void no_delay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A send may take only part of the buffer, so this loops until nothing is left. MSG_NOSIGNAL turns
// a closed peer into a false return instead of a SIGPIPE.
bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// One direction of a link: a reader stamps each chunk with the time it may be delivered, a
// writer delivers it then. An empty chunk marks the end of the stream.
class DelayedPipe {
 public:
  DelayedPipe(int from, int to, std::chrono::milliseconds one_way, Clock::time_point open_at)
      : from_(from), to_(to), one_way_(one_way), open_at_(open_at) {
    reader_ = std::thread([this] { read_loop(); });
    writer_ = std::thread([this] { write_loop(); });
  }
  ~DelayedPipe() {
    {
      // Set under the mutex, so the writer cannot miss the notification between testing its
      // condition and going to sleep.
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    ready_.notify_all();
    ::shutdown(from_, SHUT_RDWR);
    reader_.join();
    writer_.join();
  }
  DelayedPipe(const DelayedPipe&) = delete;
  DelayedPipe& operator=(const DelayedPipe&) = delete;

 private:
  struct Chunk {
    Clock::time_point deliver_at;
    std::string bytes;
  };

  void read_loop() {
    char buf[16384];
    for (;;) {
      const ssize_t n = ::recv(from_, buf, sizeof buf, 0);
      // With a 50 ms delay the server-bound pipe opens at 100 ms: a chunk read at 10 ms is due at
      // 150 ms, one read at 200 ms at 250 ms.
      const auto deliver_at = std::max(Clock::now(), open_at_) + one_way_;
      std::lock_guard lock(mutex_);
      queue_.push_back({deliver_at, n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : ""});
      ready_.notify_all();
      if (n <= 0) return;
    }
  }

  void write_loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      const Chunk chunk = queue_.front();
      // Due times never decrease along the queue, so waiting for the front chunk is enough. A true
      // result means the pipe is stopping; a time-out means the chunk is due.
      if (ready_.wait_until(lock, chunk.deliver_at, [&] { return stop_.load(); })) return;
      queue_.pop_front();
      if (chunk.bytes.empty()) {
        ::shutdown(to_, SHUT_WR);
        return;
      }
      // The lock is released while sending, so a slow receiver does not keep the reader from
      // taking and stamping further chunks.
      lock.unlock();
      const bool sent = send_all(to_, chunk.bytes.data(), chunk.bytes.size());
      lock.lock();
      if (!sent) {
        ::shutdown(from_, SHUT_RD);
        return;
      }
    }
  }

  const int from_;
  const int to_;
  const std::chrono::milliseconds one_way_;
  const Clock::time_point open_at_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Chunk> queue_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::thread writer_;
};

}  // namespace

struct DelayRelay::Link {
  Link(int client, int upstream, std::chrono::milliseconds one_way)
      : client_fd(client),
        upstream_fd(upstream),
        // Nothing reaches the server before one extra round trip: the handshakes.
        to_server(client, upstream, one_way, Clock::now() + 2 * one_way),
        to_client(upstream, client, one_way, Clock::now()) {}
  // Runs before the pipes are destroyed. Each pipe shuts down only its source, so shutting both
  // sockets here also frees a writer blocked in send, which its join would otherwise wait for.
  ~Link() {
    ::shutdown(client_fd.fd, SHUT_RDWR);
    ::shutdown(upstream_fd.fd, SHUT_RDWR);
  }
  struct Fd {
    int fd;
    ~Fd() { ::close(fd); }
  };
  // Declared first so that the descriptors close after both pipes have stopped.
  Fd client_fd;
  Fd upstream_fd;
  DelayedPipe to_server;
  DelayedPipe to_client;
};

DelayRelay::DelayRelay(std::uint16_t target_port, std::chrono::milliseconds one_way)
    : target_port_(target_port), one_way_(one_way) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("delay relay: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port is left at 0, so the kernel picks a free one and getsockname reads it back for
  // base_url().
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(wake_pipe_, O_CLOEXEC) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("delay relay: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

// The byte wakes the accept thread from poll. Joining it before clearing the links means none can
// be added meanwhile, so no lock is taken.
DelayRelay::~DelayRelay() {
  const char stop = 1;
  (void)!::write(wake_pipe_[1], &stop, 1);
  thread_.join();
  links_.clear();
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
}

std::string DelayRelay::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void DelayRelay::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // Counted before the target is contacted, so a client counts even when the upstream connection
    // fails.
    ++accepted_;
    const int upstream = connect_loopback(target_port_);
    if (upstream < 0) {
      ::close(client);
      continue;
    }
    no_delay(client);
    no_delay(upstream);
    std::lock_guard lock(mutex_);
    links_.push_back(std::make_unique<Link>(client, upstream, one_way_));
  }
}

}  // namespace fv::bench
