// Runs work as on a file system without hard links: on a thread of its own whose link() and
// linkat() calls fail with EPERM, as they do on FAT and on many network and user-space file
// systems. The rest of the test program links as usual.
#pragma once

#include <errno.h>
#include <linux/seccomp.h>
#include <sys/syscall.h>

#include <functional>
#include <thread>

#include "tests/support/thread_syscall_filter.h"

namespace fv::test {

// False when the system refused the filter (the work did not run).
inline bool without_hard_links(const std::function<void()>& work) {
  bool ran = false;
  std::thread thread([&] {
#if defined(__NR_link)
    constexpr unsigned kLink = __NR_link;
#else
    constexpr unsigned kLink = __NR_linkat;
#endif
    if (install_thread_syscall_filter({
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_linkat, 1, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kLink, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        }) != 0) {
      return;
    }
    ran = true;
    work();
  });
  thread.join();
  return ran;
}

}  // namespace fv::test
