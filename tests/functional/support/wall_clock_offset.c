/* A wall clock that a test can set back or forward while a program runs. Preloaded into the
 * program (LD_PRELOAD), it adds a whole number of seconds to every reading of the wall clock
 * (clock_gettime's real-time clocks, gettimeofday, time): the number written in the file that
 * FV_WALL_CLOCK_OFFSET_FILE names, read again at every reading, so that a change of the file is a
 * jump of the clock. A missing or empty file means no offset. Clocks that never jump (monotonic,
 * boot time) pass through unchanged, as a real jump of the wall clock leaves them. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

typedef int (*clock_gettime_fn)(clockid_t, struct timespec*);
typedef int (*gettimeofday_fn)(struct timeval*, void*);

static long long offset_seconds(void) {
  const char* path = getenv("FV_WALL_CLOCK_OFFSET_FILE");
  if (path == NULL) return 0;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[32];
  const ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  if (got <= 0) return 0;
  text[got] = '\0';
  return strtoll(text, NULL, 10);
}

static void* next_symbol(void** cache, const char* name) {
  void* found = __atomic_load_n(cache, __ATOMIC_ACQUIRE);
  if (found == NULL) {
    found = dlsym(RTLD_NEXT, name);
    __atomic_store_n(cache, found, __ATOMIC_RELEASE);
  }
  return found;
}

int clock_gettime(clockid_t id, struct timespec* now) {
  static void* real;
  const clock_gettime_fn next = (clock_gettime_fn)next_symbol(&real, "clock_gettime");
  const int rc = next(id, now);
  if (rc == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) {
    now->tv_sec += (time_t)offset_seconds();
  }
  return rc;
}

int gettimeofday(struct timeval* now, void* zone) {
  static void* real;
  const gettimeofday_fn next = (gettimeofday_fn)next_symbol(&real, "gettimeofday");
  const int rc = next(now, zone);
  if (rc == 0) now->tv_sec += (time_t)offset_seconds();
  return rc;
}

time_t time(time_t* out) {
  struct timespec now;
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return (time_t)-1;
  if (out != NULL) *out = now.tv_sec;
  return now.tv_sec;
}
