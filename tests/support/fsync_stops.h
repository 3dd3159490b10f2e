// Runs work on a thread of its own whose fsync() calls stop, one at a time, until the test has
// done what it wants at that moment: a file swapped in between a write and its rename, or a
// flush that fails as a failing disk's does. The rest of the test program flushes as usual.
#pragma once

#include <errno.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <thread>

#include "tests/support/thread_syscall_filter.h"

namespace fv::test {

// `at_fsync` runs on the calling thread while the work's fsync call number `n` (1 for the first)
// waits; it returns 0 to let the call go on, or an errno value for the call to fail with. False
// when the system refused the filter (the work did not run).
inline bool with_fsync_stops(const std::function<int(int n)>& at_fsync,
                             const std::function<void()>& work) {
  std::promise<int> listener;
  std::future<int> listener_fd = listener.get_future();
  std::thread thread([&] {
    const long fd = install_thread_syscall_filter(
        {
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fsync, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        },
        SECCOMP_FILTER_FLAG_NEW_LISTENER);
    listener.set_value(static_cast<int>(fd));
    if (fd >= 0) work();
  });
  const int fd = listener_fd.get();
  // Every stopped call is answered; the listener hangs up once the thread has ended.
  for (int n = 1; fd >= 0;) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if ((ready.revents & POLLIN) == 0) break;
    seccomp_notif call{};
    if (::ioctl(fd, SECCOMP_IOCTL_NOTIF_RECV, &call) != 0) {
      if (errno == EINTR || errno == ENOENT) continue;
      break;
    }
    const int error = at_fsync(n++);
    seccomp_notif_resp answer{};
    answer.id = call.id;
    if (error == 0) {
      answer.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    } else {
      answer.error = -error;
    }
    (void)::ioctl(fd, SECCOMP_IOCTL_NOTIF_SEND, &answer);
  }
  if (fd >= 0) ::close(fd);
  thread.join();
  return fd >= 0;
}

}  // namespace fv::test
