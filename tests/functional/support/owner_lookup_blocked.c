// Runs a program on a system that withholds the owners of sockets, as a locked-down one may (a
// seccomp profile, a container): socket(AF_NETLINK, ..., NETLINK_SOCK_DIAG) fails with EACCES.
// With --no-proc-net (root only) the program's /proc/<pid>/net is also covered by an empty
// folder in a mount namespace of its own, so /proc/net/tcp is gone for it as well.
//
//   owner_lookup_blocked [--no-proc-net] program [argument...]
#define _GNU_SOURCE
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__)
#define THIS_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define THIS_ARCH AUDIT_ARCH_AARCH64
#else
#error "no seccomp architecture for this machine"
#endif

static int hide_proc_net(void) {
  char net[64];
  snprintf(net, sizeof net, "/proc/%d/net", (int)getpid());
  if (unshare(CLONE_NEWNS) != 0) return -1;
  if (mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0) return -1;
  // The pid stays the same across exec, so the program's /proc/net (self/net) is this folder.
  return mount("none", net, "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=4k");
}

static int deny_sock_diag(void) {
  // The low 32 bits of each argument, on the little-endian machines above.
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, THIS_ARCH, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 5),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[2])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NETLINK_SOCK_DIAG, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {sizeof filter / sizeof filter[0], filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program);
}

int main(int argc, char** argv) {
  int first = 1;
  if (first < argc && strcmp(argv[first], "--no-proc-net") == 0) {
    if (hide_proc_net() != 0) {
      perror("owner_lookup_blocked: hiding /proc/net");
      return 125;
    }
    ++first;
  }
  if (first >= argc) {
    fprintf(stderr, "usage: owner_lookup_blocked [--no-proc-net] program [argument...]\n");
    return 125;
  }
  if (deny_sock_diag() != 0) {
    perror("owner_lookup_blocked: seccomp");
    return 125;
  }
  execvp(argv[first], argv + first);
  perror("owner_lookup_blocked: exec");
  return 127;
}
