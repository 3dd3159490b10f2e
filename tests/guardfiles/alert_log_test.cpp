// The alert log: its lines, its mode, and what a start reads back from its tail.
#include "src/guardfiles/alert_log.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/base/clock.h"
#include "tests/guardfiles/guard_files_fixtures.h"
#include "tests/support/temp_dir.h"

namespace fv {
namespace {

namespace fs = std::filesystem;
using test::account;
using test::feed_texts;
using test::load_from;
using test::read_text;
using test::TempDir;
using test::three_accounts;
using test::write_text;

TEST(AlertLog, AppendsTimedLinesWithoutCreatingTheFolder) {
  TempDir tmp;
  GuardState state;
  state.data_dir = tmp.path() / "later";
  append_alert_log(state, "YUBIKEY SETUP slot 82 x");  // lost: no folder yet
  EXPECT_FALSE(fs::exists(tmp.path() / "later"));

  state.data_dir = tmp.path();
  const auto before = unix_time_now();
  append_alert_log(state, "TAKEOVER @alice: + a | \xE2\x88\x92 b");
  append_alert_log(state, "RESTORED @alice");
  const std::string log = read_text(tmp.path() / "alerts.log");
  const auto space = log.find(' ');
  ASSERT_NE(space, std::string::npos);
  EXPECT_GE(std::stoull(log.substr(0, space)), before);
  EXPECT_EQ(log.substr(space), " TAKEOVER @alice: + a | \xE2\x88\x92 b\n" + log.substr(0, space) +
                                   " RESTORED @alice\n");
}

mode_t file_mode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(AlertLog, IsOwnerOnlyFromItsFirstLineWhateverTheUmask) {
  TempDir tmp;
  GuardState state;
  state.data_dir = tmp.path();
  const mode_t saved = ::umask(0);
  append_alert_log(state, "RESTORED @alice");
  ::umask(saved);
  EXPECT_EQ(file_mode(tmp.path() / "alerts.log"), 0600u);
}

TEST(AlertLog, StartUpMakesAnExistingLogOwnerOnly) {
  TempDir tmp;
  GuardState state;
  state.data_dir = tmp.path();
  const fs::path log = tmp.path() / "alerts.log";
  write_text(log, "1 RESTORED @alice\n");
  ASSERT_EQ(::chmod(log.c_str(), 0644), 0);
  ASSERT_TRUE(make_alert_log_owner_only(state).ok());
  EXPECT_EQ(file_mode(log), 0600u);
  EXPECT_EQ(read_text(log), "1 RESTORED @alice\n");
  append_alert_log(state, "RESTORED @bob");
  EXPECT_EQ(file_mode(log), 0600u);
}

TEST(AlertLog, StartUpWithoutALogOrAFolderIsFine) {
  TempDir tmp;
  GuardState state;
  EXPECT_TRUE(make_alert_log_owner_only(state).ok());  // no data folder
  state.data_dir = tmp.path() / "not-yet";
  EXPECT_TRUE(make_alert_log_owner_only(state).ok());
  EXPECT_FALSE(fs::exists(tmp.path() / "not-yet"));
  write_text(tmp.path() / "file", "");
  state.data_dir = tmp.path() / "file";  // the folder's place holds a file
  EXPECT_TRUE(make_alert_log_owner_only(state).ok());
}

// Only the owner may change a file's mode: a child that is not root meets a log it does not own.
TEST(AlertLog, StartUpReportsALogItCannotChange) {
  TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  const fs::path log = tmp.path() / "alerts.log";
  write_text(log, "");
  ASSERT_EQ(::chmod(log.c_str(), 0644), 0);
  GuardState state;
  state.data_dir = tmp.path();

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const auto result = make_alert_log_owner_only(state);
    const bool reported =
        !result.ok() && result.error().rfind("alerts.log could not be made owner-only: ", 0) == 0;
    ::_exit(reported ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) {
    GTEST_SKIP() << "needs root, to meet a file that another user owns";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(file_mode(log), 0644u);
}

TEST(AlertLog, MessagesCannotForgeALine) {
  TempDir tmp;
  GuardState state;
  state.data_dir = tmp.path();
  append_alert_log(state,
                   "ROTATION FAILED @alice: device said\n1700000000 ROTATED @alice\r\x7f\xC2\x85!");
  const std::string log = read_text(tmp.path() / "alerts.log");
  const auto space = log.find(' ');
  ASSERT_NE(space, std::string::npos);
  EXPECT_EQ(log.substr(space), " ROTATION FAILED @alice: device said1700000000 ROTATED @alice!\n");
}

// --- a seal that was never saved -----------------------------------------------------------

// A listed account without a baseline is sealed afresh when the end of the alert log says its
// last seal was never saved, and nothing since ended that: a save of baselines.json or its
// removal.
TEST(GuardFilesLoad, ASealTheAlertLogSaysWasNeverSavedIsSealedAfresh) {
  struct Case {
    std::string what;
    std::string log;  // messages, one a line, after the time
    bool marked;
  };
  const std::string not_saved =
      "SEAL NOT SAVED @bob: baselines.json could not be saved, sealed in memory only: x\n";
  const std::vector<Case> cases = {
      {"no such line", "TAKEOVER @bob: + owner\n", false},
      {"the line alone", not_saved, true},
      {"a later save of baselines.json", not_saved + "SAVED AGAIN accounts.txt, baselines.json\n",
       false},
      {"a later save of another file only", not_saved + "SAVED AGAIN rotation.json\n", true},
      {"a later removal", not_saved + "REMOVED @bob\n", false},
      {"a removal before it", "REMOVED @bob\n" + not_saved, true},
      {"another account's removal", not_saved + "REMOVED @bobby\n", true},
      {"another account's line", "SEAL NOT SAVED @bobby: x\n", false},
      {"the words inside another message",
       not_saved + "TAKEOVER @bob: + SAVED AGAIN baselines.json\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    write_text(tmp.path() / "accounts.txt", "alice\nbob\n");
    std::string log;
    for (std::size_t at = 0, end; (end = c.log.find('\n', at)) != std::string::npos; at = end + 1) {
      log += "1700000000 " + c.log.substr(at, end - at) + "\n";
    }
    write_text(tmp.path() / "alerts.log", log);
    const GuardState state = load_from(tmp.path());
    ASSERT_EQ(state.accounts.size(), 2u);
    EXPECT_FALSE(state.accounts[0].seal_unsaved);
    EXPECT_EQ(state.accounts[1].seal_unsaved, c.marked);
    EXPECT_FALSE(state.accounts[1].baseline_lost);
    const auto errors = feed_texts(state, kFeedErr);
    EXPECT_EQ(errors.size(), c.marked ? 1u : 0u);
    if (c.marked) {
      EXPECT_EQ(errors[0],
                "@bob · its last seal was never saved (alerts.log: SEAL NOT SAVED) — sealed "
                "afresh from the chain at the next reading, to be checked");
    }
  }
}

// An account whose baseline baselines.json holds is never marked: its seal reached the disk.
TEST(GuardFilesLoad, AnAccountWithASavedBaselineIsNeverMarked) {
  TempDir tmp;
  test::LockedGuard saved(three_accounts(tmp.path()));
  save_guard_files(saved.lock);
  write_text(tmp.path() / "alerts.log", "1700000000 SEAL NOT SAVED @bob: x\n");
  const GuardState state = load_from(tmp.path());
  for (const auto& a : state.accounts) EXPECT_FALSE(a.seal_unsaved) << a.name;
  EXPECT_TRUE(feed_texts(state, kFeedErr).empty());
}

}  // namespace
}  // namespace fv
