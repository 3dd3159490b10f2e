// An alerts.log that holds the program at its next line: a named pipe kept full, so that the
// writer opens it and then waits in its write until the test lets it go. While it waits, the test
// sees every file as the program left it just before the line, which shows what the program did
// before telling and what only after.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace fv::test {

class HeldAlertLog {
 public:
  explicit HeldAlertLog(const std::filesystem::path& path) {
    if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    // Reading and writing: the program's open never waits for a reader, only its write for room.
    pipe_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (pipe_ < 0) throw std::runtime_error("cannot open the pipe");
    const std::string filler(4096, '.');
    for (;;) {
      const ssize_t n = ::write(pipe_, filler.data(), filler.size());
      if (n > 0) {
        filled_ += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EAGAIN) break;
      throw std::runtime_error("cannot fill the pipe");
    }
    // Watched only now: the test's own open above is no writer.
    watch_ = ::inotify_init1(IN_CLOEXEC);
    if (watch_ < 0 || ::inotify_add_watch(watch_, path.c_str(), IN_OPEN) < 0) {
      throw std::runtime_error("cannot watch the pipe");
    }
  }
  ~HeldAlertLog() {
    ::close(watch_);
    ::close(pipe_);
  }
  HeldAlertLog(const HeldAlertLog&) = delete;
  HeldAlertLog& operator=(const HeldAlertLog&) = delete;

  // Waits until the program has opened the log for its next line; it then waits in its write.
  // False when that did not happen within a minute (the program never tells).
  bool wait_for_writer() {
    pollfd ready{watch_, POLLIN, 0};
    if (::poll(&ready, 1, 60000) != 1) return false;
    char events[4096];
    return ::read(watch_, events, sizeof events) > 0;
  }

  // Lets the held writer go and gives its line, line feed included; empty when none came.
  std::string release() {
    std::string text;
    char buffer[4096];
    std::size_t skipped = 0;
    while (text.empty() || text.back() != '\n') {
      pollfd ready{pipe_, POLLIN, 0};
      if (::poll(&ready, 1, 60000) != 1) break;
      const ssize_t n = ::read(pipe_, buffer, sizeof buffer);
      if (n <= 0) break;
      std::size_t from = 0;
      if (skipped < filled_) {
        from = std::min(filled_ - skipped, static_cast<std::size_t>(n));
        skipped += from;
      }
      text.append(buffer + from, static_cast<std::size_t>(n) - from);
    }
    return text;
  }

  // What was written after the released line, without waiting.
  std::string rest() {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pipe_, buffer, sizeof buffer)) > 0) text.append(buffer, n);
    return text;
  }

 private:
  int pipe_ = -1;
  int watch_ = -1;
  std::size_t filled_ = 0;
};

}  // namespace fv::test
