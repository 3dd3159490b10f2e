// A seccomp filter on the calling thread alone, so that a test can make a few system calls fail
// or stop for one piece of work while the rest of the test program runs as usual.
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <initializer_list>
#include <vector>

namespace fv::test {

// Installs on the calling thread a filter that lets calls of another architecture through, loads
// the system call number and goes on with `on_number`, which must end every path with a return.
// With `flags` SECCOMP_FILTER_FLAG_NEW_LISTENER, the listener's descriptor; otherwise 0. -1 when
// the system refused it, or where the tests know no architecture to name (nothing is installed).
inline long install_thread_syscall_filter(std::initializer_list<sock_filter> on_number,
                                          unsigned flags = 0) {
#if defined(__x86_64__)
  constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
  (void)on_number;
  (void)flags;
  return -1;
#endif
#if defined(__x86_64__) || defined(__aarch64__)
  std::vector<sock_filter> filter = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  filter.insert(filter.end(), on_number.begin(), on_number.end());
  sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  return ::syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, flags, &program);
#endif
}

}  // namespace fv::test
