// The alert log: its lines, its mode, and what a start reads back from its tail.
#include "src/guardfiles/alert_log.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "src/base/clock.h"
#include "tests/guardfiles/guard_files_fixtures.h"
#include "tests/support/notify_stand_in.h"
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

// The lines of an alert log: their times and their messages.
struct LogLine {
  std::uint64_t time = 0;
  std::string message;
};

std::vector<LogLine> log_lines(const fs::path& path) {
  std::vector<LogLine> lines;
  const std::string text = read_text(path);
  EXPECT_TRUE(text.empty() || text.back() == '\n') << text;
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = text.substr(at, end - at);
    const std::size_t space = line.find(' ');
    EXPECT_NE(space, std::string::npos) << line;
    if (space == std::string::npos) continue;
    lines.push_back({std::stoull(line.substr(0, space)), line.substr(space + 1)});
  }
  return lines;
}

std::vector<std::string> messages(const std::vector<LogLine>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) out.push_back(line.message);
  return out;
}

// Readings of the clock taken just before and just after a line was appended.
using Bounds = std::pair<std::uint64_t, std::uint64_t>;

Bounds append_timed(GuardLock& lock, const std::string& message) {
  const std::uint64_t before = unix_time_now();
  append_alert_log(lock, message);
  return {before, unix_time_now()};
}

// Each line carries the time it was meant for, between the readings around its append, whichever
// second each falls in.
void expect_times_within(const std::vector<LogLine>& lines, const std::vector<Bounds>& bounds) {
  ASSERT_EQ(lines.size(), bounds.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_GE(lines[i].time, bounds[i].first) << i;
    EXPECT_LE(lines[i].time, bounds[i].second) << i;
  }
}

// A line that cannot be appended yet (here: no data folder, which only a save makes) waits and
// keeps its own time.
TEST(AlertLog, AppendsTimedLinesWithoutCreatingTheFolder) {
  TempDir tmp;
  test::LockedGuard held;
  GuardState& state = held.state;
  state.data_dir = tmp.path() / "later";
  const std::vector<std::string> sent = {
      "YUBIKEY SETUP slot 82 x", "TAKEOVER @alice: + a | \xE2\x88\x92 b", "RESTORED @alice"};
  std::vector<Bounds> bounds = {append_timed(held.lock, sent[0])};
  EXPECT_FALSE(fs::exists(tmp.path() / "later"));
  EXPECT_TRUE(alert_lines_wait(state));

  fs::create_directory(tmp.path() / "later");
  bounds.push_back(append_timed(held.lock, sent[1]));
  bounds.push_back(append_timed(held.lock, sent[2]));
  const auto lines = log_lines(tmp.path() / "later" / "alerts.log");
  EXPECT_EQ(messages(lines), sent);
  expect_times_within(lines, bounds);
  EXPECT_FALSE(alert_lines_wait(state));
}

mode_t file_mode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(AlertLog, IsOwnerOnlyFromItsFirstLineWhateverTheUmask) {
  TempDir tmp;
  test::LockedGuard held;
  held.state.data_dir = tmp.path();
  const mode_t saved = ::umask(0);
  append_alert_log(held.lock, "RESTORED @alice");
  ::umask(saved);
  EXPECT_EQ(file_mode(tmp.path() / "alerts.log"), 0600u);
}

TEST(AlertLog, StartUpMakesAnExistingLogOwnerOnly) {
  TempDir tmp;
  test::LockedGuard held;
  GuardState& state = held.state;
  state.data_dir = tmp.path();
  const fs::path log = tmp.path() / "alerts.log";
  write_text(log, "1 RESTORED @alice\n");
  ASSERT_EQ(::chmod(log.c_str(), 0644), 0);
  ASSERT_TRUE(make_alert_log_owner_only(state).ok());
  EXPECT_EQ(file_mode(log), 0600u);
  EXPECT_EQ(read_text(log), "1 RESTORED @alice\n");
  append_alert_log(held.lock, "RESTORED @bob");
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
  test::LockedGuard held;
  held.state.data_dir = tmp.path();
  append_alert_log(held.lock,
                   "ROTATION FAILED @alice: device said\n1700000000 ROTATED @alice\r\x7f\xC2\x85!");
  const std::string log = read_text(tmp.path() / "alerts.log");
  const auto space = log.find(' ');
  ASSERT_NE(space, std::string::npos);
  EXPECT_EQ(log.substr(space), " ROTATION FAILED @alice: device said1700000000 ROTATED @alice!\n");
}

// --- a log that cannot be written ---------------------------------------------------------

// A line that cannot be appended waits in memory with its own time, and is appended, in order,
// at the first attempt that can. The outage is told once, in the feed and a notification, its
// end in the feed, and while it lasts the unsaved files name alerts.log.
TEST(AlertLog, ALineThatCannotBeAppendedWaitsAndIsToldOncePerOutage) {
  TempDir tmp;
  test::NotifyStandIn notify;
  test::LockedGuard held;
  GuardState& state = held.state;
  state.data_dir = tmp.path();
  const fs::path log = tmp.path() / "alerts.log";
  const auto block = [&] { fs::create_directories(log / "inside"); };  // no file can stand there
  block();

  const std::vector<std::string> sent = {"TAKEOVER @alice: + owner x", "RESTORED @alice"};
  std::vector<Bounds> bounds;
  for (const std::string& message : sent) bounds.push_back(append_timed(held.lock, message));
  append_waiting_alert_lines(held.lock);  // a pass that still cannot
  EXPECT_TRUE(alert_lines_wait(state));
  using Files = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(unsaved_files(state),
            (Files{{"alerts.log", "Is a directory; 2 line(s) wait in memory"}}));
  const auto errors = feed_texts(state, kFeedErr);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "alerts.log not written — Is a directory (in " + tmp.path().string() +
                           "); its lines wait in memory and are appended, each with its own "
                           "time, at the next check that can write it; a restart before then "
                           "loses them");
  const auto calls = notify.wait_for_calls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].starts_with("Ferrovantis: alerts.log not written\n--\nIs a directory. "))
      << calls[0];
  EXPECT_NE(calls[0].find("If Ferrovantis stops before then, they are lost"), std::string::npos)
      << calls[0];

  fs::remove_all(log);
  append_waiting_alert_lines(held.lock);
  EXPECT_FALSE(alert_lines_wait(state));
  EXPECT_TRUE(unsaved_files(state).empty());
  const auto lines = log_lines(log);
  EXPECT_EQ(messages(lines), sent);
  expect_times_within(lines, bounds);
  EXPECT_EQ(feed_texts(state, kFeedSeal),
            (std::vector<std::string>{"alerts.log written again — 2 line(s) that waited "
                                      "appended, each with its own time (in " +
                                      tmp.path().string() + ")"}));

  // The next outage is told again.
  fs::rename(log, tmp.path() / "alerts.old");
  block();
  append_alert_log(held.lock, "RESTORED @bob");
  EXPECT_EQ(feed_texts(state, kFeedErr).size(), 2u);
  EXPECT_EQ(notify.wait_for_calls(2).size(), 2u);
}

// A full disk takes what room it has of a line, then refuses the rest: the part is taken back, so
// that the log holds whole lines only and no later line is glued to half of one. The limit on a
// file's size stands in for the disk (a test may not fill one); the write meets it as it would.
TEST(AlertLog, WhatAFullDiskTookOfALineIsTakenBack) {
  TempDir tmp;
  const fs::path log = tmp.path() / "alerts.log";
  const std::string before = "1700000000 RESTORED @alice\n";
  write_text(log, before);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    const rlim_t room = limit.rlim_max;
    limit.rlim_cur = before.size() + 40;  // room for part of the line
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    test::LockedGuard held;
    held.state.data_dir = tmp.path();
    const std::string message = "TAKEOVER @alice: + owner " + std::string(80, 'k');
    append_alert_log(held.lock, message);
    if (read_text(log) != before) ::_exit(10);
    if (held.state.files.alert_log_failure != "File too large") ::_exit(11);
    limit.rlim_cur = room;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    append_waiting_alert_lines(held.lock);
    const std::string after = read_text(log);
    const bool whole = after.starts_with(before) && after.ends_with(" " + message + "\n") &&
                       std::count(after.begin(), after.end(), '\n') == 2;
    ::_exit(whole && !alert_lines_wait(held.state) ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot limit the size of a file here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A line cut short before (a crash in the middle of one, or a part that could not be taken
// back) ends where it stopped: the next line starts a line of its own, and a start never reads
// the cut line as a message.
TEST(AlertLog, ALineCutShortIsNeverGluedToNorReadAsOne) {
  TempDir tmp;
  const fs::path log = tmp.path() / "alerts.log";
  write_text(log, "1700000000 RESTORED @alice\n1700000001 SEAL NOT SAVED @bo");
  test::LockedGuard held;
  held.state.data_dir = tmp.path();
  const auto tail = alert_log_tail(held.state);
  ASSERT_TRUE(tail.ok());
  EXPECT_EQ(*tail, "1700000000 RESTORED @alice\n");
  append_alert_log(held.lock, "RESTORED @bob");
  EXPECT_EQ(messages(log_lines(log)),
            (std::vector<std::string>{"RESTORED @alice", "SEAL NOT SAVED @bo", "RESTORED @bob"}));
}

// alerts.log as a symbolic link: the writer does not write through it, as the reader does not
// read through it, and its target's mode is left alone. Its lines wait and the operator is told
// why, as for any log that cannot be written; a start that needs the log says it cannot read it.
TEST(AlertLog, ALinkInItsPlaceIsNeitherWrittenThroughNorRead) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "data";
  fs::create_directory(dir);
  const fs::path target = tmp.path() / "elsewhere.log";
  write_text(target, "1700000000 SEAL NOT SAVED @bob: x\n");
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  fs::create_symlink(target, dir / "alerts.log");
  write_text(dir / "accounts.txt", "bob\n");
  const std::string refused = "alerts.log is a symbolic link — refusing to follow it";

  test::LockedGuard held;
  GuardState& state = held.state;
  state.data_dir = dir;
  EXPECT_TRUE(make_alert_log_owner_only(state).ok());
  EXPECT_EQ(file_mode(target), 0644u);
  const auto tail = alert_log_tail(state);
  ASSERT_FALSE(tail.ok());
  EXPECT_EQ(tail.error(), refused);

  load_guard_files(held.lock);
  ASSERT_EQ(state.accounts.size(), 1u);
  EXPECT_FALSE(state.accounts[0].seal_unsaved);
  EXPECT_EQ(feed_texts(state, kFeedErr),
            (std::vector<std::string>{
                "alerts.log could not be read at start-up — " + refused +
                "; a seal that was never saved before the last stop cannot be known from it: "
                "check the authority of each account sealed now"}));

  append_alert_log(held.lock, "RESTORED @bob");
  EXPECT_EQ(read_text(target), "1700000000 SEAL NOT SAVED @bob: x\n");
  EXPECT_TRUE(alert_lines_wait(state));
  EXPECT_EQ(state.files.alert_log_failure, refused);
  EXPECT_TRUE(feed_texts(state, kFeedErr)[0].starts_with("alerts.log not written — " + refused));
}

// What waits stays within bounds however long the log cannot be written: the oldest lines give
// way, and the log says how many were lost before the lines that waited.
TEST(AlertLog, WhatWaitsStaysWithinBounds) {
  TempDir tmp;
  test::LockedGuard held;
  GuardState& state = held.state;
  state.data_dir = tmp.path();
  const fs::path log = tmp.path() / "alerts.log";
  fs::create_directories(log / "inside");
  const std::string big(kAlertLogWaitingBytes / 3, 'x');
  for (int i = 0; i < 5; ++i)
    append_alert_log(held.lock, "TAKEOVER @alice" + std::to_string(i) + ": " + big);
  EXPECT_EQ(state.files.alert_log_dropped, 3u);
  EXPECT_EQ(state.files.alert_log_waiting.size(), 2u);
  fs::remove_all(log);
  append_waiting_alert_lines(held.lock);
  const auto lines = messages(log_lines(log));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "LINES LOST 3: alerts.log could not be written, and the oldest lines that waited for "
            "it were dropped");
  EXPECT_TRUE(lines[1].starts_with("TAKEOVER @alice3: "));
  EXPECT_TRUE(lines[2].starts_with("TAKEOVER @alice4: "));
  EXPECT_EQ(state.files.alert_log_dropped, 0u);
  EXPECT_TRUE(
      feed_texts(state, kFeedSeal)[0].ends_with("; 3 older line(s) were dropped while it waited"));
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
      {"a damaged baselines.json since", not_saved + "DAMAGED baselines.json: x\n", false},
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
    // Marked in baselines.json by the start's save, as a lost baseline is.
    EXPECT_EQ(fs::exists(tmp.path() / "baselines.json"), c.marked);
    if (c.marked) {
      EXPECT_EQ(read_text(tmp.path() / "baselines.json"),
                "{\n  \"bob\": [\n    \"" + std::string(kLostBaselineLine) + "\"\n  ]\n}");
    }
    const auto errors = feed_texts(state, kFeedErr);
    EXPECT_EQ(errors.size(), c.marked ? 1u : 0u);
    if (c.marked) {
      EXPECT_EQ(errors[0],
                "@bob · its last seal was never saved (alerts.log: SEAL NOT SAVED) — sealed "
                "afresh from the chain at the next reading, to be checked");
    }
  }
}

// A start that finds a seal never saved writes the lost-baseline mark for it, told first: a
// later save of baselines.json (the end of a short outage, "SAVED AGAIN") keeps the mark, so the
// start after it still seals the account afresh with a warning, with or without the alert log.
TEST(GuardFilesLoad, ASealNeverSavedIsMarkedSoNoLaterSaveForgetsIt) {
  TempDir tmp;
  const fs::path dir = tmp.path();
  write_text(dir / "accounts.txt", "alice\nyan\n");
  const fs::path log = dir / "alerts.log";
  write_text(log,
             "1700000000 SEAL NOT SAVED @yan: baselines.json could not be saved, sealed in "
             "memory only: x\n");
  const std::string marked =
      "{\n  \"yan\": [\n    \"" + std::string(kLostBaselineLine) + "\"\n  ]\n}";

  // The second run: marked at once, and told.
  {
    test::LockedGuard run(load_from(dir));
    EXPECT_TRUE(run.state.accounts[1].seal_unsaved);
    EXPECT_EQ(feed_texts(run.state, kFeedErr).size(), 1u);
    EXPECT_EQ(read_text(dir / "baselines.json"), marked);
    // Later in that run a save after a short outage is told as saved again.
    append_alert_log(run.lock, "SAVED AGAIN baselines.json");
    save_guard_files(run.lock);
    EXPECT_EQ(read_text(dir / "baselines.json"), marked);
  }
  // The third run still knows, and from the log why.
  GuardState third = load_from(dir);
  EXPECT_TRUE(third.accounts[1].seal_unsaved);
  EXPECT_FALSE(third.accounts[1].baseline_lost);
  EXPECT_FALSE(third.accounts[0].seal_unsaved);
  EXPECT_EQ(feed_texts(third, kFeedErr),
            (std::vector<std::string>{"@yan · its last seal was never saved (alerts.log: SEAL "
                                      "NOT SAVED) — sealed afresh from the chain at the next "
                                      "reading, to be checked"}));
  // Without the log the mark alone still tells it.
  fs::remove(log);
  third = load_from(dir);
  EXPECT_TRUE(third.accounts[1].baseline_lost);
  EXPECT_EQ(read_text(dir / "baselines.json"), marked);
  // A damage since is the reason the mark stands.
  write_text(log, "1700000000 SEAL NOT SAVED @yan: x\n1700000001 DAMAGED baselines.json: x\n");
  third = load_from(dir);
  EXPECT_TRUE(third.accounts[1].baseline_lost);
  EXPECT_FALSE(third.accounts[1].seal_unsaved);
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
