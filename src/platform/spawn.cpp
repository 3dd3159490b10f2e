/*
 * Starts a child with posix_spawnp and later collects its exit status. spawn_program builds the
 * argument array, has prepare fill in the descriptor and signal settings, and returns the pid; the
 * caller must then pass that pid to reap_child once, or the ended child stays a zombie. Any setup
 * step that fails stops the spawn, so no child runs with half of its settings.
 */
#include "src/platform/spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace fv {
namespace {

// Both spawn objects, released on every way out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  bool actions_ready = false;
  bool attributes_ready = false;

  // Each init result is kept because destroying an object whose init failed is undefined.
  SpawnSetup() {
    actions_ready = posix_spawn_file_actions_init(&actions) == 0;
    attributes_ready = posix_spawnattr_init(&attributes) == 0;
  }
  ~SpawnSetup() {
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    if (attributes_ready) posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

bool prepare(SpawnSetup& setup, bool quiet) {
  if (!setup.actions_ready || !setup.attributes_ready) return false;
  // Without this flag the signal set given below would be ignored. An ignored SIGPIPE is inherited
  // across exec, so the child would otherwise not be ended by a broken pipe.
  short flags = POSIX_SPAWN_SETSIGDEF;
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if (posix_spawnattr_setsigdefault(&setup.attributes, &defaults) != 0) return false;
#if defined(__APPLE__)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  // The flag above closes every descriptor that no file action names, so the three standard ones
  // have to be listed.
  for (int fd = 0; fd <= 2; ++fd) {
    if (posix_spawn_file_actions_addinherit_np(&setup.actions, fd) != 0) return false;
  }
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  if (posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3) != 0) return false;
#endif
  if (quiet) {
    // Standard input stays as inherited; just descriptors 1 and 2 are replaced.
    for (int fd = 1; fd <= 2; ++fd) {
      if (posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", O_WRONLY, 0) != 0) {
        return false;
      }
    }
  }
  return posix_spawnattr_setflags(&setup.attributes, flags) == 0;
}

}  // namespace

std::optional<pid_t> spawn_program(const std::string& program, const std::vector<std::string>& args,
                                   bool quiet) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  // By convention argv[0] is the program itself. The pointers refer to the caller's strings, which
  // outlive the call, and the array must end with a null pointer.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  SpawnSetup setup;
  if (!prepare(setup, quiet)) return std::nullopt;
  pid_t pid = 0;
  if (posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(),
                   environ) != 0) {
    return std::nullopt;
  }
  return pid;
}

bool reap_child(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  // A child ended by a signal has no exit status, so WIFEXITED is tested first and such an end
  // counts as failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace fv
