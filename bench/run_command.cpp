/*
 * Runs a child process with its standard input and output joined to pipes, and gives benchmarks a
 * PATH lookup and a median. After the spawn a poll loop writes the input and collects the output
 * until the output reaches its end; only then is the child reaped and its exit code and time
 * recorded. The parent has to drop its copies of the child's pipe ends before that loop.
 */
#include "bench/run_command.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>

#include "src/base/unique_fd.h"

extern char** environ;

namespace fv::bench {

namespace {

// Close-on-exec keeps the parent's pipe ends out of the child. The copies that dup2 makes on
// descriptors 0 and 1 do not carry the flag, so they survive the exec.
bool close_on_exec_pipe(int ends[2]) {
  if (::pipe(ends) != 0) return false;
  ::fcntl(ends[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(ends[1], F_SETFD, FD_CLOEXEC);
  return true;
}

}  // namespace

bool have_program(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (!folder.empty() && ::access((folder + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

std::optional<CommandRun> run_command(const std::vector<std::string>& args,
                                      const std::string& input) {
  // A program that stops reading its input early must not end this one.
  ::signal(SIGPIPE, SIG_IGN);
  int in_pipe[2];
  int out_pipe[2];
  if (!close_on_exec_pipe(in_pipe)) return std::nullopt;
  UniqueFd in_read(in_pipe[0]);
  UniqueFd in_write(in_pipe[1]);
  if (!close_on_exec_pipe(out_pipe)) return std::nullopt;
  UniqueFd out_read(out_pipe[0]);
  UniqueFd out_write(out_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_read.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // Started before the spawn and read after the reaping, so the time includes process start and
  // exit.
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::nullopt;
  in_read.reset();
  // The output pipe reports its end only when every write end is closed; a copy kept here would
  // leave the loop waiting forever.
  out_write.reset();

  // Feed the input and drain the output together, so neither side waits on a full pipe.
  CommandRun run;
  std::size_t fed = 0;
  if (input.empty()) in_write.reset();
  char chunk[65536];
  while (out_read) {
    pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {in_write.get(), POLLOUT, 0}};
    // The input pipe comes second so that a count of 1 leaves it out once it is closed.
    const nfds_t count = in_write ? 2 : 1;
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (count == 2 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = ::write(in_write.get(), input.data() + fed, input.size() - fed);
      if (n > 0) fed += static_cast<std::size_t>(n);
      if (n < 0 || fed == input.size()) in_write.reset();
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::read(out_read.get(), chunk, sizeof chunk);
      if (n > 0) {
        run.output.append(chunk, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        out_read.reset();
      }
    }
  }
  in_write.reset();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A child ended by a signal has no exit code and is reported as -1.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  // Sorted 1, 2, 3, 4 has mid 2 and gives (2 + 3) / 2 = 2.5; sorted 1, 3, 5 has mid 1 and gives 3.
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

}  // namespace fv::bench
