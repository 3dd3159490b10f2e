// Saving the guard files: what is written, and every way a save fails and is told.
#include "src/guardfiles/saving.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/guardfiles/guard_files_fixtures.h"
#include "tests/support/notify_stand_in.h"
#include "tests/support/temp_dir.h"

namespace fv {
namespace {

namespace fs = std::filesystem;
using test::account;
using test::feed_texts;
using test::key;
using test::read_text;
using test::sample_state;
using test::TempDir;
using test::write_text;

TEST(GuardFiles, SaveCreatesFolderWritesOwnerOnlyAndLoadsBack) {
  TempDir tmp;
  // Neither `a` nor `b` exists yet, so the save has to create the missing parent as well as the
  // data folder.
  const fs::path dir = tmp.path() / "a" / "b";
  test::LockedGuard held(sample_state(dir));
  GuardState& state = held.state;
  save_guard_files(held.lock);
  // The expected text comes from the same functions for every file, so these checks prove that the
  // text reaches the disk unchanged, not that its format is right.
  EXPECT_EQ(read_text(dir / "accounts.txt"), accounts_file_text(state));
  EXPECT_EQ(read_text(dir / "baselines.json"), baselines_file_text(state));
  EXPECT_EQ(read_text(dir / "rotation.json"), rotation_file_text(state));
  for (const char* name : {"accounts.txt", "baselines.json", "rotation.json"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / name).c_str(), &st), 0);
    // The mask drops the file type bits that `st_mode` also carries and leaves only the permission
    // bits.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  for (const auto& entry : fs::directory_iterator(dir)) {
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }

  // A second, empty guard is pointed at the same folder, so whatever it holds after the load can
  // only have come from the files.
  test::LockedGuard loaded_held;
  GuardState& loaded = loaded_held.state;
  loaded.data_dir = dir;
  load_guard_files(loaded_held.lock);
  // This has to stop the test on a mismatch, because the loop below indexes the loaded accounts up
  // to 2.
  ASSERT_EQ(loaded.accounts.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(loaded.accounts[i].name, state.accounts[i].name);
    EXPECT_EQ(loaded.accounts[i].baseline, state.accounts[i].baseline);
    // Loading brings the baseline back but not a verdict: the account waits as Pending.
    EXPECT_EQ(loaded.accounts[i].status, AccountStatus::Pending);
  }
  EXPECT_EQ(loaded.rotation_settings, state.rotation_settings);
}

TEST(GuardFiles, RemovingTheLastAccountWritesEmptyFiles) {
  TempDir tmp;
  test::LockedGuard held(sample_state(tmp.path()));
  GuardState& state = held.state;
  save_guard_files(held.lock);
  // The first save left non-empty files, so the second has to replace their content. Only the
  // accounts are cleared and the rotation settings stay, which is why rotation.json is not checked
  // here.
  state.accounts.clear();
  save_guard_files(held.lock);
  EXPECT_EQ(read_text(tmp.path() / "accounts.txt"), "");
  // With no accounts the JSON file is still a valid, empty object, while the plain text file has
  // no bytes at all.
  EXPECT_EQ(read_text(tmp.path() / "baselines.json"), "{}");
}

TEST(GuardFiles, NoDataFolderWritesNothing) {
  test::LockedGuard held;
  GuardState& state = held.state;
  save_guard_files(held.lock);  // must not crash or write anywhere
  append_alert_log(held.lock, "TAKEOVER @x: y");
  EXPECT_FALSE(data_file_path(state, "alerts.log").has_value());
}

TEST(FileHelpers, SetOwnerOnlyMode) {
  TempDir tmp;
  const fs::path file = tmp.path() / "expiry.json";
  // The file is then opened up to 0644 explicitly, so the result does not depend on the umask and
  // the 0600 found later must come from the call under test.
  write_text(file, "{}");
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(set_owner_only_mode(file).ok());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(set_owner_only_mode(tmp.path() / "missing").ok());
  // The explicit length of 3 keeps the NUL and the `b`; built from the bare literal, the string
  // would end after `a`. A system call given `c_str()` would likewise see only `a`, a different
  // file, so the name has to be refused with its own message.
  const auto nul = set_owner_only_mode(fs::path(std::string("a\0b", 3)));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error(), "file name contained an unexpected NUL byte");
}

// --- failures while writing --------------------------------------------------------------

void expect_no_tmp(const fs::path& dir) {
  // Only the direct entries of the folder are looked at. The iterator throws if the folder cannot
  // be read, so a test that took permissions away restores them before calling this.
  for (const auto& entry : fs::directory_iterator(dir)) {
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }
}

// Holds one account where `sample_state` holds three, so the files of the two states differ and a
// test can tell which state was saved last.
GuardState other_state(const fs::path& dir) {
  GuardState state;
  state.data_dir = dir;
  state.accounts.push_back(account("zoe", Fingerprint{"x"}));
  state.rotation_settings["zoe"] = RotationSettings{{key(test::kKeyB)}, RotationMode::Auto};
  return state;
}

// Root ignores permission bits, so the save runs in a child that gives up root first.
TEST(GuardFilesFailure, ReadOnlyFolderKeepsOldFilesAndLeavesNoTmp) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "data";
  test::LockedGuard old_state_held(sample_state(dir));
  GuardState& old_state = old_state_held.state;
  save_guard_files(old_state_held.lock);
  // Mode 0555 still allows listing and reading, but no name can be created or replaced in the
  // folder. It is set after the first save, which needs to write there.
  ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first, because a process that has given up the root user may no longer change
    // its group. Exit status 3 tells the parent that root could not be dropped, which leads to a
    // skip instead of a failure. `_exit` ends the child without running destructors, so the child
    // does not tear down its copy of `tmp`.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    // The child saves a different state, so a write that got through would show up as changed text
    // in the parent's comparisons.
    test::LockedGuard other(other_state(dir));
    save_guard_files(other.lock);
    ::_exit(0);
  }
  int status = 0;
  // The folder becomes writable again only after the child has ended; any earlier and its save
  // could succeed. It is also done before the skip and the checks below, which can leave the test
  // early.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::chmod(dir.c_str(), 0755);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot drop root";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_EQ(read_text(dir / "accounts.txt"), accounts_file_text(old_state));
  EXPECT_EQ(read_text(dir / "baselines.json"), baselines_file_text(old_state));
  EXPECT_EQ(read_text(dir / "rotation.json"), rotation_file_text(old_state));
  expect_no_tmp(dir);
}

// A failed rename (the target is a folder) removes the temporary file; the next file is still
// written.
TEST(GuardFilesFailure, FailedRenameRemovesTmpAndGoesOn) {
  TempDir tmp;
  test::LockedGuard held(sample_state(tmp.path()));
  GuardState& state = held.state;
  // A regular file cannot be renamed over a folder. The file put inside also keeps the folder from
  // being removed as an empty one.
  fs::create_directory(tmp.path() / "baselines.json");
  write_text(tmp.path() / "baselines.json" / "keep", "x");
  save_guard_files(held.lock);
  EXPECT_EQ(read_text(tmp.path() / "accounts.txt"), accounts_file_text(state));
  // rotation.json is saved after baselines.json, so finding it complete shows that the save went
  // on past the failure.
  EXPECT_EQ(read_text(tmp.path() / "rotation.json"), rotation_file_text(state));
  EXPECT_TRUE(fs::is_directory(tmp.path() / "baselines.json"));
  expect_no_tmp(tmp.path());
}

// --- failed saves are reported -----------------------------------------------------------

std::vector<std::string> save_reports(const GuardState& state) {
  std::vector<std::string> texts;
  // `rfind` with position 0 can match only at the start, so this is a prefix test. Reports that
  // begin "guard files written but" are therefore not counted.
  for (const auto& text : feed_texts(state, kFeedErr)) {
    if (text.rfind("guard files not saved — ", 0) == 0) texts.push_back(text);
  }
  return texts;
}

TEST(GuardFilesFailure, AFailedSaveIsReportedOncePerKindUntilASaveSucceeds) {
  struct Case {
    std::string what;
    std::function<fs::path(const fs::path&)> make;  // the data folder, made to fail
    // Undoes `make`, so that the next save into the same folder succeeds.
    std::function<void(const fs::path&)> mend;
    // One "file: reason" entry for each file that failed, in saving order and joined by commas.
    // The feed's report and the alert log are both expected to contain exactly this text.
    std::string failures;
    bool logged;  // the alert log is reachable
  };
  const std::vector<Case> cases = {
      {"a folder in the file's place",
       [](const fs::path& root) {
         // `make` runs twice per case. The first time there is nothing to remove, which is not an
         // error; the second time the mended save has left a regular file here, and it must go
         // before a folder can take its name.
         fs::remove(root / "data" / "baselines.json");
         fs::create_directories(root / "data" / "baselines.json" / "x");
         return root / "data";
       },
       [](const fs::path& root) { fs::remove_all(root / "data" / "baselines.json"); },
       "baselines.json: Is a directory", true},
      {"a data folder under a regular file",
       [](const fs::path& root) {
         // On the second run `home` is a real folder holding the saved files, so the whole tree is
         // removed before a regular file takes its place.
         fs::remove_all(root / "home");
         write_text(root / "home", "x");
         return root / "home" / "data";
       },
       [](const fs::path& root) { fs::remove(root / "home"); },
       "accounts.txt: Not a directory, baselines.json: Not a directory, rotation.json: Not a "
       "directory",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    test::LockedGuard held(sample_state(c.make(tmp.path())));
    GuardState& state = held.state;
    // The number of reports through the steps below is 1 after the first failure, 1 after the same
    // failure again, 1 after the successful save, which adds nothing and removes nothing, and 2
    // after the failure that follows it.
    save_guard_files(held.lock);
    auto reports = save_reports(state);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "guard files not saved — " + c.failures + " (in " +
                              state.data_dir->string() +
                              "); what is sealed since lives only in memory until a save "
                              "succeeds");
    if (c.logged) {
      const std::string log = read_text(*state.data_dir / "alerts.log");
      EXPECT_NE(log.find(" SAVE FAILED " + c.failures + "\n"), std::string::npos) << log;
    }
    // The same failure again: not repeated.
    save_guard_files(held.lock);
    EXPECT_EQ(save_reports(state).size(), 1u);
    // A save that succeeds ends it; the next failure is told again.
    c.mend(tmp.path());
    save_guard_files(held.lock);
    EXPECT_EQ(save_reports(state).size(), 1u);
    EXPECT_EQ(read_text(*state.data_dir / "accounts.txt"), accounts_file_text(state));
    // The returned path is ignored, since it is the folder the state already uses.
    c.make(tmp.path());
    save_guard_files(held.lock);
    EXPECT_EQ(save_reports(state).size(), 2u);
  }
}

// A failed save tells what a restart before the next one keeps: the alert log's line of each
// seal made meanwhile, unless the alert log cannot be written either. No message then claims the
// log holds what it does not.
TEST(GuardFilesFailure, NoMessageClaimsTheLogKeepsWhatItCannot) {
  // Matching this prefix picks the notification about the failed save out of any other recorded
  // call.
  const std::string title = "Ferrovantis: guard files not saved\n--\n";
  const struct {
    bool log_blocked;
    std::string restart;  // what the notification says of a restart
    std::string seal;     // the feed's line of a seal that was not saved
  } cases[] = {
      {false,
       "If it stops before then, the next start seals each account sealed meanwhile afresh from "
       "the chain and asks you to check it (alerts.log keeps what was sealed).",
       "@alice · baseline sealed in memory only — baselines.json could not be saved; it is "
       "saved again at every check, and a restart before then seals it afresh, to be checked"},
      {true,
       "alerts.log cannot be written either (Is a directory), so if it stops before then, the "
       "next start has no record of what changed: each account sealed meanwhile is then sealed "
       "as a new one, without a warning. Check their authority after a restart.",
       "@alice · baseline sealed in memory only — neither baselines.json nor alerts.log could be "
       "written; both are tried again at every check, but a restart before then has no record "
       "of this seal and seals @alice as a new account, without a warning: check its authority "
       "then"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log_blocked);
    TempDir tmp;
    test::NotifyStandIn notify;
    fs::create_directories(tmp.path() / "baselines.json" / "x");
    // Opening a folder for writing fails with "Is a directory", the reason quoted in the expected
    // notification.
    if (c.log_blocked) fs::create_directories(tmp.path() / "alerts.log" / "x");
    test::LockedGuard held(sample_state(tmp.path()));
    GuardState& state = held.state;
    save_guard_files(held.lock);
    // The call is the same in both cases, so the difference in wording has to follow from whether
    // the alert log can be written.
    note_seal_not_saved(held.lock, state.accounts[0]);
    // The seal's line is at index 0 although the save reported its failure earlier: the feed gives
    // the newest entry first.
    EXPECT_EQ(feed_texts(state, kFeedErr)[0], c.seal);
    std::string body;
    // Two calls are awaited when the log is blocked, otherwise one. The loop selects by title and
    // so does not depend on their order; if none matches, `body` stays empty and the check below
    // fails.
    for (const auto& call : notify.wait_for_calls(c.log_blocked ? 2 : 1)) {
      if (call.starts_with(title)) body = call;
    }
    EXPECT_TRUE(body.ends_with(c.restart)) << body;
    if (!c.log_blocked) {
      EXPECT_NE(read_text(tmp.path() / "alerts.log").find(" SEAL NOT SAVED @alice: "),
                std::string::npos);
    }
  }
}

// A full disk, as far as the save can tell: every write stops short.
TEST(GuardFilesFailure, AWriteThatStopsShortIsReported) {
  TempDir tmp;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // A text longer than 16 bytes gets its first 16 written, and the next write fails with "File
    // too large". That error is returned only because SIGXFSZ is ignored; by default the signal
    // would end the process. The limit is set in the child so that it does not bind the rest of
    // the test program.
    const struct rlimit limit = {16, 16};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    test::LockedGuard held(sample_state(tmp.path()));
    GuardState& state = held.state;
    save_guard_files(held.lock);
    // The feed lives in the child's memory, so the child judges it and passes the parent only an
    // exit status.
    const auto reports = save_reports(state);
    // The text is searched for, not compared whole, because other files may hit the limit too. The
    // exit status below also requires that baselines.json does not exist: a cut-off text must
    // never be renamed into place.
    const bool said = reports.size() == 1 &&
                      reports[0].find("baselines.json: File too large") != std::string::npos;
    ::_exit(said && !fs::exists(tmp.path() / "baselines.json") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Status 3, for a limit that could not be set, fails here as well; this test has no skip.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  expect_no_tmp(tmp.path());
}

// A folder flush that fails after the rename: the files were written, so the report says they may
// not have reached the disk, never that they were not saved. Root can read any folder, so as root
// the folder is given to another user and the save runs in a child that becomes that user.
TEST(GuardFilesFailure, AFolderFlushThatFailsAfterTheRenameSaysWritten) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "data";
  test::LockedGuard old(sample_state(dir));
  save_guard_files(old.lock);
  // Writable and searchable, but not readable: the folder cannot be opened to be flushed.
  if (::geteuid() == 0) {
    // The old files inside still belong to root, which does not hinder the child: replacing a name
    // by a rename needs write and search permission on the folder, not ownership of the file.
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(::chmod(dir.c_str(), 0300), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    test::LockedGuard held(other_state(dir));
    GuardState& state = held.state;
    save_guard_files(held.lock);
    save_guard_files(held.lock);  // the same failure is told once
    const auto errors = feed_texts(state, kFeedErr);
    // Each file is listed because the flush fails for each one. The comparison below counts every
    // error in the feed, so a "not saved" report beside this one would fail the test.
    const std::string expected =
        "guard files written but may not have reached the disk — accounts.txt: Permission "
        "denied, baselines.json: Permission denied, rotation.json: Permission denied (in " +
        dir.string() + "); a power loss could bring back the previous version";
    ::_exit(errors.size() == 1 && errors[0] == expected ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::chmod(dir.c_str(), 0755);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot drop root";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The child's state went with its process, so the same state is built again for the expected
  // texts. Unlike in the read-only folder, the new text must be in place.
  const GuardState other = other_state(dir);
  EXPECT_EQ(read_text(dir / "accounts.txt"), accounts_file_text(other));
  EXPECT_EQ(read_text(dir / "baselines.json"), baselines_file_text(other));
  EXPECT_EQ(read_text(dir / "rotation.json"), rotation_file_text(other));
  const std::string log = read_text(dir / "alerts.log");
  EXPECT_NE(log.find(" SAVE NOT FLUSHED accounts.txt: Permission denied, baselines.json: "
                     "Permission denied, rotation.json: Permission denied\n"),
            std::string::npos)
      << log;
  // The log has to make the same distinction as the feed: written but not flushed is not logged as
  // a failed save.
  EXPECT_EQ(log.find("SAVE FAILED"), std::string::npos) << log;
  expect_no_tmp(dir);
}

// A data folder that cannot exist (its parent is a file): nothing is written, nothing fails.
TEST(GuardFilesFailure, FolderUnderAFile) {
  TempDir tmp;
  write_text(tmp.path() / "file", "x");
  test::LockedGuard held(sample_state(tmp.path() / "file" / "data"));
  save_guard_files(held.lock);
  // The alert log would lie in the same impossible folder, so appending to it must be harmless
  // too.
  append_alert_log(held.lock, "RESTORED @alice");
  EXPECT_EQ(read_text(tmp.path() / "file"), "x");
}

// A process killed at any moment while saving leaves each file whole: the old or the new text.
TEST(GuardFilesFailure, KilledWhileSavingLeavesOldOrNew) {
  TempDir tmp;
  const fs::path dir = tmp.path();
  test::LockedGuard a_held(sample_state(dir));
  GuardState& a = a_held.state;
  test::LockedGuard b_held(other_state(dir));
  GuardState& b = b_held.state;
  // Puts a complete set of files in place, so that a kill before the child's first rename still
  // finds whole files to compare.
  save_guard_files(a_held.lock);

  // The fixed seed repeats the same delays on each run, though where a kill lands still depends on
  // scheduling. Each delay is at most 20 ms, so the 40 rounds sleep for 0.8 s at most.
  std::mt19937 random(20240601);
  std::uniform_int_distribution<int> delay_us(0, 20000);
  for (int round = 0; round < 40; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Only the kill ends this loop. Alternating the two states makes each save change the
      // content, so a kill can land in the middle of a real replacement.
      for (;;) {
        save_guard_files(b_held.lock);
        save_guard_files(a_held.lock);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    // Once the child is reaped nothing writes to the folder any more, so the reads below see
    // settled files. SIGKILL leaves no chance to clean up, so a temporary file may remain, and
    // this test does not look for one.
    ASSERT_EQ(::waitpid(child, &status, 0), child);

    const std::string accounts = read_text(dir / "accounts.txt");
    const std::string baselines = read_text(dir / "baselines.json");
    const std::string rotation = read_text(dir / "rotation.json");
    // Each file is judged alone. A kill between two renames can leave accounts.txt from `b` beside
    // rotation.json from `a`, and that is accepted: a file is replaced whole, the set of three is
    // not.
    EXPECT_TRUE(accounts == accounts_file_text(a) || accounts == accounts_file_text(b)) << round;
    EXPECT_TRUE(baselines == baselines_file_text(a) || baselines == baselines_file_text(b))
        << round;
    EXPECT_TRUE(rotation == rotation_file_text(a) || rotation == rotation_file_text(b)) << round;
  }
}

}  // namespace
}  // namespace fv
