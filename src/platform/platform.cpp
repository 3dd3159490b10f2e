#include "src/platform/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdint>

#include "src/platform/spawn.h"

namespace fv {

namespace {

// Waits for one child on a small detached thread of its own, so the caller never blocks and no
// zombie is left behind.
void* reap_in_background(void* raw) {
  reap_child(static_cast<pid_t>(reinterpret_cast<std::intptr_t>(raw)));
  return nullptr;
}

void start_reaper(pid_t pid) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return;
  pthread_attr_setstacksize(&attr, 2 * 1024 * 1024);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  pthread_create(&thread, &attr, reap_in_background,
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
  const auto pid = spawn_program(program, args);
  if (!pid) return false;
  start_reaper(*pid);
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
