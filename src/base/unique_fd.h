// A file descriptor that closes itself.
#pragma once

#include <utility>

namespace fv {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }

  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }

  // Closes the held descriptor (if any) and takes `fd`. A close error is not reported: callers
  // that must know whether written data reached the file use close_checked.
  void reset(int fd = -1);

  // Closes the held descriptor and reports whether close succeeded (errno set on failure).
  bool close_checked();

 private:
  int fd_ = -1;
};

}  // namespace fv
