/*
 * Drives process starting, URL opening and desktop notifications against shell scripts that stand
 * in for the real programs, placed in a temporary directory that PATH points to. Scripts that
 * report content write it to a temporary name beside themselves and then rename it, so a test that
 * polls for the final name reads the complete text. Where nothing may be left behind, the test
 * polls the process list until this process has no children. PATH, the SIGPIPE action and the
 * child count belong to the whole process, so these tests rely on running one after another within
 * it.
 */
#include "src/platform/platform.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "src/platform/child_process.h"
#include "src/platform/open_url.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace fv {
namespace {

namespace fs = std::filesystem;

// Puts `dir` first on PATH for the life of the object.
class PathPrefix {
 public:
  explicit PathPrefix(const fs::path& dir) : path_("PATH", test::path_starting_with(dir).c_str()) {}

 private:
  test::ScopedEnv path_;
};

// The stream is a temporary, destroyed at the end of its statement, so the file is flushed and
// closed before anyone runs it; Linux refuses to execute a file that is still open for writing. An
// existing file is truncated, which lets a test replace one script with another under the same
// name.
void write_script(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
}

// Waits for a file the child writes; the child runs on its own, so this is not a timing test.
bool wait_for_file(const fs::path& path) {
  // Up to 1000 tries 10 ms apart, so a missing file costs about 10 seconds and a present one
  // returns at once.
  for (int i = 0; i < 1000; ++i) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(Platform, DetachedProcessGetsItsArgumentsWithoutAShell) {
  test::TempDir tmp;
  write_script(tmp.path() / "fv-stand-in",
               "printf '%s|' \"$@\" > \"$(dirname \"$0\")/tmp\"\n"
               "mv \"$(dirname \"$0\")/tmp\" \"$(dirname \"$0\")/args\"\n");
  // The script itself calls dirname and mv, so the directory is put in front of PATH instead of
  // replacing it.
  PathPrefix prefix(tmp.path());
  ASSERT_TRUE(start_detached_process("fv-stand-in", {"a b", "$HOME", "; touch x", ""}));
  ASSERT_TRUE(wait_for_file(tmp.path() / "args"));
  // printf repeats its format for each argument, so four arguments give four bars, and the empty
  // last one shows as the second bar of the closing pair. `$HOME` and the semicolon arrive as
  // plain text, which they would not if a shell had parsed the command.
  EXPECT_EQ(test::read_text(tmp.path() / "args"), "a b|$HOME|; touch x||");
  EXPECT_FALSE(fs::exists(tmp.path() / "x"));
  // Even for a detached start, a program that cannot be found is reported through the return
  // value.
  EXPECT_FALSE(start_detached_process("fv-no-such-program-anywhere", {}));
}

#if !defined(__APPLE__)
// Children of this process still listed by the system, zombies included.
int children_listed() {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    // Entries of /proc that are not processes, and processes that end while the directory is being
    // read, yield no line here and are skipped.
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The command name stands in parentheses and may itself hold spaces or parentheses, so fields
    // are read from behind the last one. In `42 (a) b) S 7`, close is the parenthesis before ` S`;
    // adding 2 steps over it and the space, leaving state S and parent 7.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid()) ++count;
  }
  return count;
}

TEST(Platform, DetachedChildLeavesNoZombie) {
  test::TempDir tmp;
  write_script(tmp.path() / "fv-quick", "exit 0\n");
  PathPrefix prefix(tmp.path());
  ASSERT_TRUE(start_detached_process("fv-quick", {}));
  bool gone = false;
  for (int i = 0; i < 1000 && !gone; ++i) {
    // An ended child stays in /proc under this parent until it is waited for, so zero is reached
    // only when it has been reaped or no longer belongs to this process.
    gone = children_listed() == 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

// What /proc says a descriptor of this process is, e.g. "socket:[1234]".
std::string descriptor_target(int fd) {
  // The error_code overload gives an empty path for an unreadable link instead of throwing.
  std::error_code error;
  return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error).string();
}

// A stand-in that lists what each of its descriptors refers to and the signals it ignores.
void write_descriptor_lister(const fs::path& path) {
  // `$$` is expanded by the script's shell to its own pid, so the links and the SigIgn line
  // describe the process that was started, not the readlink or grep it runs.
  write_script(path,
               "d=$(dirname \"$0\")\n"
               "for f in /proc/$$/fd/*; do readlink \"$f\"; done > \"$d/tmp\"\n"
               "grep SigIgn /proc/$$/status >> \"$d/tmp\"\n"
               "mv \"$d/tmp\" \"$d/fds\"\n");
}

// A listening socket that somebody forgot to mark close-on-exec.
int inheritable_listener() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialised, so the port is 0 and the system picks a free one.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 1) != 0) {
    return -1;
  }
  return fd;
}

// SIGPIPE is bit 13 of the SigIgn mask, 0x1000.
bool ignores_sigpipe(const std::string& listing) {
  const auto at = listing.find("SigIgn:");
  if (at == std::string::npos) return false;
  // Adding 7 skips `SigIgn:`, and stoull passes over the tab before the hex digits:
  // `0000000000001000` becomes 0x1000, which has the SIGPIPE bit set.
  const unsigned long long mask = std::stoull(listing.substr(at + 7), nullptr, 16);
  return (mask & (1ull << (SIGPIPE - 1))) != 0;
}

TEST(Platform, ChildrenInheritOnlyTheStandardStreams) {
  test::TempDir tmp;
  write_descriptor_lister(tmp.path() / "fv-lister");
  PathPrefix prefix(tmp.path());
  const int listener = inheritable_listener();
  ASSERT_GE(listener, 0);
  // The link text identifies the socket itself. A descriptor number would prove nothing, because
  // the child may use the same number for something else.
  const std::string socket = descriptor_target(listener);
  // rfind from position 0 tests for a prefix. An empty target must stop the test here, since an
  // empty string is found in any listing.
  ASSERT_EQ(socket.rfind("socket:", 0), 0u) << socket;
  // The console ignores broken pipes; its children must not.
  struct sigaction ignore {
  }, saved{};
  // An ignored signal stays ignored across exec, unlike a handler, so the child has the default
  // action only if the start code restores it.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &saved), 0);

  // Waited for (the terminal helper) and detached (notification, browser): the same start.
  ASSERT_TRUE(run_and_wait("fv-lister", {}));
  ASSERT_TRUE(wait_for_file(tmp.path() / "fds"));
  const std::string waited = test::read_text(tmp.path() / "fds");
  // Without this the next wait would be satisfied at once by the first child's listing.
  fs::remove(tmp.path() / "fds");
  ASSERT_TRUE(start_detached_process("fv-lister", {}));
  ASSERT_TRUE(wait_for_file(tmp.path() / "fds"));
  const std::string detached = test::read_text(tmp.path() / "fds");

  ::sigaction(SIGPIPE, &saved, nullptr);
  ::close(listener);
  for (const std::string& listing : {waited, detached}) {
    EXPECT_EQ(listing.find(socket), std::string::npos) << listing;
    EXPECT_FALSE(ignores_sigpipe(listing)) << listing;
  }
  EXPECT_FALSE(run_and_wait("fv-no-such-program-anywhere", {}));
}

TEST(Platform, OpenUrlStartsTheOpenerWithTheUrlAndLeavesNoZombie) {
  test::TempDir tmp;
  // Arguments are appended, so those of several starts collect in one file, and a refused URL that
  // reached the opener could show up in the text compared below.
  write_script(tmp.path() / "xdg-open",
               "d=$(dirname \"$0\")\n"
               "printf '%s|' \"$@\" >> \"$d/tmp\"\n"
               "cp \"$d/tmp\" \"$d/urls.tmp\" && mv \"$d/urls.tmp\" \"$d/urls\"\n");
  PathPrefix prefix(tmp.path());
  // A local file, a script scheme, a host other than loopback, and text that begins like a
  // command-line option. Both the predicate and open_url itself have to turn them down.
  for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)", "http://evil.test/",
                              "-x http://127.0.0.1:8064/"}) {
    EXPECT_FALSE(url_may_be_opened(refused)) << refused;
    open_url(refused);
  }
  open_url("http://127.0.0.1:8064/");
  ASSERT_TRUE(wait_for_file(tmp.path() / "urls"));
  // A single bar means one start with exactly one argument.
  EXPECT_EQ(test::read_text(tmp.path() / "urls"), "http://127.0.0.1:8064/|");
  bool gone = false;
  for (int i = 0; i < 1000 && !gone; ++i) {
    gone = children_listed() == 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

TEST(Platform, OpenUrlReportsAMissingOrFailingOpenerOnce) {
  test::TempDir tmp;
  // PATH is this directory alone, so an opener installed on the machine cannot be picked up.
  test::ScopedEnv path("PATH", tmp.path().c_str());

  int missing = 0;
  open_url("http://127.0.0.1:8064", [&missing] { ++missing; });
  EXPECT_EQ(missing, 1) << "no opener: told before open_url returns";

  int refused = 0;
  open_url("file:///etc/passwd", [&refused] { ++refused; });
  EXPECT_EQ(refused, 0) << "a refused URL is no failed opener";

  write_script(tmp.path() / "xdg-open", "echo noise; echo noise >&2; exit 3\n");
  // Atomic, unlike the counters above, because this callback depends on the script's exit status
  // and may run on another thread after open_url has returned.
  std::atomic<int> failed{0};
  open_url("http://127.0.0.1:8064", [&failed] { ++failed; });
  for (int i = 0; i < 1000 && failed.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(failed.load(), 1);

  write_script(tmp.path() / "xdg-open", ": > \"${0%/*}/done\"\n");  // PATH has no tools now
  std::atomic<int> succeeded{0};
  open_url("http://127.0.0.1:8064", [&succeeded] { ++succeeded; });
  ASSERT_TRUE(wait_for_file(tmp.path() / "done"));
  // The opener's exit status is not known before it ends, so the counter is read only once the
  // child is gone.
  bool gone = false;
  for (int i = 0; i < 1000 && !gone; ++i) {
    gone = children_listed() == 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
  EXPECT_EQ(succeeded.load(), 0);
}

// A caller about to end learns whether the opener showed the URL.
TEST(Platform, OpenUrlWithinWaitsForTheOpenersOutcome) {
  using namespace std::chrono_literals;
  test::TempDir tmp;
  test::ScopedEnv path("PATH", tmp.path().c_str());
  const char* url = "http://127.0.0.1:8064";

  // The limit is so long that the opener's outcome decides the answer, not the clock.
  EXPECT_EQ(open_url_within(url, 60s), UrlOpening::NotOpened) << "no opener";
  EXPECT_EQ(open_url_within("file:///etc/passwd", 60s), UrlOpening::NotOpened);
  write_script(tmp.path() / "xdg-open", "echo noise; echo noise >&2; exit 3\n");
  EXPECT_EQ(open_url_within(url, 60s), UrlOpening::NotOpened) << "failing opener";
  // The exit status of the test command becomes the script's own, so this opener succeeds only
  // when its first argument is the URL.
  write_script(tmp.path() / "xdg-open", "[ \"$1\" = http://127.0.0.1:8064 ]\n");
  EXPECT_EQ(open_url_within(url, 60s), UrlOpening::Opened);

  // An opener that waits for its browser is still running at the limit, and is reaped later.
  write_script(tmp.path() / "xdg-open",
               "while [ ! -e \"${0%/*}/release\" ]; do /bin/sleep 0.05; done\n");
  // The script loops until `release` exists, so it cannot have ended yet and the outcome has to be
  // Unknown. It calls sleep by its full path because PATH holds no tools.
  EXPECT_EQ(open_url_within(url, 0ms), UrlOpening::Unknown);
  // Opening the stream creates the file, which ends the script's loop and lets the child be
  // reaped.
  std::ofstream(tmp.path() / "release") << "";
  bool gone = false;
  for (int i = 0; i < 3000 && !gone; ++i) {
    gone = children_listed() == 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

TEST(Platform, NotificationUsesNotifySendWhenPresent) {
  test::TempDir tmp;
  DesktopNotification note{"title \"x\"", "line 1\nline 2", "display notification"};
  write_script(tmp.path() / "notify-send",
               "printf '%s\\n--\\n%s' \"$1\" \"$2\" > \"$(dirname \"$0\")/tmp\"\n"
               "mv \"$(dirname \"$0\")/tmp\" \"$(dirname \"$0\")/call\"\n");
  PathPrefix prefix(tmp.path());
  show_desktop_notification(note);
  ASSERT_TRUE(wait_for_file(tmp.path() / "call"));
  // The quotes and the line break arrive unchanged, with title and body as two separate arguments.
  EXPECT_EQ(test::read_text(tmp.path() / "call"), "title \"x\"\n--\nline 1\nline 2");
}

TEST(Platform, NotificationWithoutNotifySendDoesNothing) {
  test::TempDir tmp;
  test::ScopedEnv path("PATH", tmp.path().c_str());
  show_desktop_notification(DesktopNotification{"t", "b", "s"});  // must simply return
  SUCCEED();
}
#endif

}  // namespace
}  // namespace fv
