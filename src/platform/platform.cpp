#include "src/platform/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

extern char** environ;

namespace fv {

namespace {

// Waits for one child on a small detached thread of its own, so the caller never blocks and no
// zombie is left behind.
void* reap_child(void* raw) {
  const pid_t pid = static_cast<pid_t>(reinterpret_cast<std::intptr_t>(raw));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return nullptr;
}

void start_reaper(pid_t pid) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return;
  pthread_attr_setstacksize(&attr, 2 * 1024 * 1024);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  pthread_create(&thread, &attr, reap_child,
                 reinterpret_cast<void*>(static_cast<std::intptr_t>(pid)));
  pthread_attr_destroy(&attr);
}

}  // namespace

bool full_flush(int fd) {
  for (;;) {
#if defined(__APPLE__)
    const int rc = fcntl(fd, F_FULLFSYNC);
#else
    const int rc = fsync(fd);
#endif
    if (rc == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool start_detached_process(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    return false;
  }
  start_reaper(pid);
  return true;
}

void show_desktop_notification(const DesktopNotification& notification) {
#if defined(__APPLE__)
  start_detached_process("osascript", {"-e", notification.applescript});
#else
  start_detached_process("notify-send", {notification.title, notification.body});
#endif
}

}  // namespace fv
