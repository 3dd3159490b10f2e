// Runs work on a thread of its own whose fsync() calls stop, one at a time, until the test has
// done what it wants at that moment: a file swapped in between a write and its rename, or a
// flush that fails as a failing disk's does. The rest of the test program flushes as usual.
#pragma once

#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <thread>

namespace fv::test {

// `at_fsync` runs on the calling thread while the work's fsync call number `n` (1 for the first)
// waits; it returns 0 to let the call go on, or an errno value for the call to fail with. False
// when the system refused the filter (the work did not run).
inline bool with_fsync_stops(const std::function<int(int n)>& at_fsync,
                             const std::function<void()>& work) {
  std::promise<int> listener;
  std::future<int> listener_fd = listener.get_future();
  std::thread thread([&] {
#if defined(__x86_64__)
    constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
    listener.set_value(-1);
    return;
#endif
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fsync, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
      listener.set_value(-1);
      return;
    }
    const long fd = ::syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER,
                              SECCOMP_FILTER_FLAG_NEW_LISTENER, &program);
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
