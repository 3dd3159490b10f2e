/*
 * Tests the guard files on a real file system: their exact text, saving and loading them, the
 * alert log, file permissions and what remains after a failed or interrupted save. Helpers build
 * small states, which the tests save into a temporary folder and compare with the text functions'
 * output or with a freshly loaded state. Cases that depend on file ownership, or that kill the
 * writer, run in a forked child; the parent waits for it and then inspects the folder. Because
 * umask, HOME and folder modes outlive a statement, tests that change them put them back.
 */
#include "src/guardfiles/guard_files.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "src/antelope/public_key.h"
#include "src/antelope/util.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_keys.h"

namespace fv {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;

// Spelt as UTF-8 bytes, so the expected texts do not depend on how the compiler reads the source.
const std::string kDot = "\xC2\xB7";
const std::string kArrow = "\xE2\x86\x90";

// The text must be a valid key: the parse result is dereferenced without a check.
PublicKey key(const std::string& text) {
  return *parse_public_key(text);
}

// Leaving out the baseline means the account has none, which is a different state from an empty
// Fingerprint.
WatchedAccount account(std::string name, std::optional<Fingerprint> baseline = std::nullopt) {
  WatchedAccount a;
  a.name = std::move(name);
  a.baseline = std::move(baseline);
  return a;
}

// Covers the three forms a baseline can take: filled, absent (bob) and empty (carol.1). One line
// holds a quote and a backslash to exercise JSON escaping, and zed has settings without being an
// account.
GuardState sample_state(const fs::path& dir) {
  GuardState state;
  state.data_dir = dir;
  state.accounts.push_back(
      account("alice", Fingerprint{"active " + kDot + " key " + test::kKeyA + " " + kDot + " w1",
                                   "owner " + kArrow + " (root) " + kDot + " threshold 1",
                                   "x\"y\\z " + kArrow + " (root) " + kDot + " threshold 0"}));
  state.accounts.push_back(account("bob"));
  state.accounts.push_back(account("carol.1", Fingerprint{}));
  state.rotation_settings["alice"] =
      RotationSettings{{key(test::kKeyA), key(test::kKeyR1)}, RotationMode::OneTap};
  state.rotation_settings["zed"] = RotationSettings{{}, RotationMode::Alert};
  return state;
}

TEST(GuardFiles, ByteExactLayout) {
  // The folder is never touched, because these functions only turn a state into text.
  const GuardState state = sample_state("/nowhere");
  EXPECT_EQ(accounts_file_text(state), "alice\nbob\ncarol.1\n");
  // An absent baseline leaves no member at all, so bob is missing here, while the empty one of
  // carol.1 appears as []. Neither file ends with a newline, unlike accounts.txt.
  EXPECT_EQ(baselines_file_text(state),
            "{\n"
            "  \"alice\": [\n"
            "    \"active \xC2\xB7 key " +
                test::kKeyA +
                " \xC2\xB7 w1\",\n"
                "    \"owner \xE2\x86\x90 (root) \xC2\xB7 threshold 1\",\n"
                "    \"x\\\"y\\\\z \xE2\x86\x90 (root) \xC2\xB7 threshold 0\"\n"
                "  ],\n"
                "  \"carol.1\": []\n"
                "}");
  EXPECT_EQ(rotation_file_text(state),
            "{\n"
            "  \"alice\": {\n"
            "    \"backups\": [\n"
            "      \"" +
                test::kKeyA +
                "\",\n"
                "      \"" +
                test::kKeyR1 +
                "\"\n"
                "    ],\n"
                "    \"mode\": \"one_tap\"\n"
                "  },\n"
                "  \"zed\": {\n"
                "    \"backups\": [],\n"
                "    \"mode\": \"alert\"\n"
                "  }\n"
                "}");
  // With no accounts the list is an empty text, but the two JSON files still hold a valid empty
  // object.
  const GuardState empty;
  EXPECT_EQ(accounts_file_text(empty), "");
  EXPECT_EQ(baselines_file_text(empty), "{}");
  EXPECT_EQ(rotation_file_text(empty), "{}");
}

TEST(GuardFiles, SaveCreatesFolderWritesOwnerOnlyAndLoadsBack) {
  TempDir tmp;
  // Neither level exists yet, so the save has to create the parent as well as the folder itself.
  const fs::path dir = tmp.path() / "a" / "b";
  const GuardState state = sample_state(dir);
  save_guard_files(state);
  EXPECT_EQ(read_text(dir / "accounts.txt"), accounts_file_text(state));
  EXPECT_EQ(read_text(dir / "baselines.json"), baselines_file_text(state));
  EXPECT_EQ(read_text(dir / "rotation.json"), rotation_file_text(state));
  for (const char* name : {"accounts.txt", "baselines.json", "rotation.json"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / name).c_str(), &st), 0);
    // The mask keeps the nine permission bits and drops the file type that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  // A successful save must not leave its temporary files beside the finished ones.
  for (const auto& entry : fs::directory_iterator(dir)) {
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }

  GuardState loaded;
  loaded.data_dir = dir;
  load_guard_files(loaded);
  ASSERT_EQ(loaded.accounts.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(loaded.accounts[i].name, state.accounts[i].name);
    // Comparing the optionals also proves that bob returns with no baseline and carol.1 with an
    // empty one, so the difference survives the round trip.
    EXPECT_EQ(loaded.accounts[i].baseline, state.accounts[i].baseline);
    // The status is not among the saved texts, so a loaded account starts as Pending.
    EXPECT_EQ(loaded.accounts[i].status, AccountStatus::Pending);
  }
  EXPECT_EQ(loaded.rotation_settings, state.rotation_settings);
}

TEST(GuardFiles, RemovingTheLastAccountWritesEmptyFiles) {
  TempDir tmp;
  GuardState state = sample_state(tmp.path());
  save_guard_files(state);
  // Only the accounts are cleared. The second save must overwrite the old files with empty
  // content, since skipping an empty state would bring the accounts back at the next load.
  state.accounts.clear();
  save_guard_files(state);
  EXPECT_EQ(read_text(tmp.path() / "accounts.txt"), "");
  EXPECT_EQ(read_text(tmp.path() / "baselines.json"), "{}");
}

TEST(GuardFiles, NoDataFolderWritesNothing) {
  // Without data_dir there is no path to build, so both calls have to return quietly.
  GuardState state;
  save_guard_files(state);  // must not crash or write anywhere
  append_alert_log(state, "TAKEOVER @x: y");
  EXPECT_FALSE(data_file_path(state, "alerts.log").has_value());
}

GuardState load_from(const fs::path& dir) {
  GuardState state;
  state.data_dir = dir;
  load_guard_files(state);
  return state;
}

TEST(GuardFilesLoad, AccountsRulesAndLimit) {
  TempDir tmp;
  std::string text = "Alice\n  bob \r\n\nbob\n";
  for (int i = 0; i < 70; ++i) {
    std::string name = "n";
    // Builds a distinct name from the base 5 digits of i, lowest first, each shifted to 1 to 5.
    // For i = 69 the remainders are 4, 3 and 2, giving "n543"; the size test makes sure that i = 0
    // still gets a digit.
    for (int n = i; n > 0 || name.size() == 1; n /= 5) name += char('1' + n % 5);
    text += name + "\n";
  }
  write_text(tmp.path() / "accounts.txt", text);
  const GuardState state = load_from(tmp.path());
  // "Alice" fails the name rule; bob counts twice toward the 64 lines but loads once.
  ASSERT_EQ(state.accounts.size(), 63u);
  // Spaces and the carriage return around the name are trimmed, so a file with Windows line ends
  // loads too.
  EXPECT_EQ(state.accounts[0].name, "bob");
  EXPECT_EQ(state.accounts[1].name, "n1");
  EXPECT_FALSE(state.accounts[0].baseline.has_value());
}

TEST(GuardFilesLoad, BaselinesMustBeAnObjectOfStringArrays) {
  TempDir tmp;
  write_text(tmp.path() / "accounts.txt", "alice\nbob\n");
  const std::string good = "\"owner " + kArrow + " (root) " + kDot + " threshold 1\"";
  // Each document holds a good line for alice next to one fault. The test expects the fault to
  // void the whole file, so she must come back without a baseline too.
  for (const std::string& bad : {
           "{\"alice\": [" + good + "],}",                 // trailing comma
           "{\"alice\": [" + good + "], \"bob\": \"x\"}",  // a string instead of an array
           "{\"alice\": [" + good + ", 3]}",               // a number among the lines
           "[" + good + "]",                               // not an object
           "{\"alice\": [" + good + "]} x",                // something after it
       }) {
    write_text(tmp.path() / "baselines.json", bad);
    const GuardState state = load_from(tmp.path());
    ASSERT_EQ(state.accounts.size(), 2u);
    EXPECT_FALSE(state.accounts[0].baseline.has_value()) << bad;
    EXPECT_FALSE(state.accounts[1].baseline.has_value()) << bad;
  }
}

TEST(GuardFilesLoad, BaselineKeysAreNormalisedSortedAndDeduplicated) {
  TempDir tmp;
  write_text(tmp.path() / "accounts.txt", "alice\nbob\n");
  const std::string legacy = "owner " + kDot + " key " + test::kKeyALegacy + " " + kDot + " w1";
  const std::string canonical = "owner " + kDot + " key " + test::kKeyA + " " + kDot + " w1";
  const std::string header = "owner " + kArrow + " (root) " + kDot + " threshold 1";
  // The key is rewritten only in a line of the full form. This one lacks the weight at its end, so
  // its legacy key stays as it is.
  const std::string odd = "owner " + kDot + " key " + test::kKeyBLegacy;  // no tail: kept
  nlohmann::json doc = {{"alice", nlohmann::json::array({header, legacy, canonical, odd})},
                        {"bob", nlohmann::json::array()},
                        {"stranger", nlohmann::json::array({header})}};
  // A repeated name: the later array wins.
  std::string text = doc.dump();
  // Put in as text because a json object keeps one value per name. The stale array comes first, so
  // a reader that kept the first one would fail below.
  text.insert(1, "\"alice\": [\"stale\"], ");
  write_text(tmp.path() / "baselines.json", text);
  const GuardState state = load_from(tmp.path());
  ASSERT_EQ(state.accounts.size(), 2u);
  ASSERT_TRUE(state.accounts[0].baseline);
  // The legacy and canonical lines merge into one after rewriting. The order is by bytes, where
  // the dot (C2) comes before the arrow (E2), so the header is last.
  EXPECT_EQ(*state.accounts[0].baseline, (Fingerprint{odd, canonical, header}));
  ASSERT_TRUE(state.accounts[1].baseline);
  // An empty array loads as a baseline with no lines, not as a missing one.
  EXPECT_TRUE(state.accounts[1].baseline->empty());
}

TEST(GuardFilesLoad, RotationSettingsRules) {
  TempDir tmp;
  const nlohmann::json doc = {
      {"auto.nokeys", {{"mode", "auto"}}},
      {"auto.empty", {{"mode", "auto"}, {"backups", nlohmann::json::array()}}},
      {"auto.five",
       {{"mode", "auto"},
        {"backups", nlohmann::json::array(
                        {test::kKeyA, test::kKeyB, test::kKeyC, test::kKeyD, test::kKeyE})}}},
      {"auto.bad", {{"mode", "auto"}, {"backups", nlohmann::json::array({"nonsense"})}}},
      {"onetap",
       {{"mode", " onetap "},
        {"backups", nlohmann::json::array({test::kKeyALegacy, 7, test::kKeyB})}}},
      {"weird", {{"mode", "Auto"}, {"backups", nlohmann::json::array({test::kKeyA})}}},
      {"nomode", {{"backups", nlohmann::json::array({test::kKeyA})}}},
      {"number", 5},
      {"Bad.Name", {{"mode", "one_tap"}, {"backups", nlohmann::json::array({test::kKeyA})}}},
  };
  write_text(tmp.path() / "rotation.json", doc.dump());
  const GuardState state = load_from(tmp.path());
  const auto& s = state.rotation_settings;
  // Nine members go in and only Bad.Name is dropped, for its capitals. A member with a bad value,
  // such as the number 5, stays with default settings.
  EXPECT_EQ(s.size(), 8u);
  EXPECT_FALSE(s.contains("Bad.Name"));
  EXPECT_EQ(s.at("auto.nokeys"), (RotationSettings{{}, RotationMode::Alert}));
  EXPECT_EQ(s.at("auto.empty"), (RotationSettings{{}, RotationMode::Alert}));
  // Five backups are too many, and the list is then emptied rather than cut short.
  EXPECT_EQ(s.at("auto.five"), (RotationSettings{{}, RotationMode::Alert}));
  EXPECT_EQ(s.at("auto.bad"), (RotationSettings{{}, RotationMode::Alert}));
  // A single bad entry, here the number 7, is skipped and the keys around it keep their order. The
  // legacy text and kKeyA parse to the same key.
  EXPECT_EQ(s.at("onetap"),
            (RotationSettings{{key(test::kKeyA), key(test::kKeyB)}, RotationMode::OneTap}));
  // An unknown or missing mode becomes Alert without discarding the backups.
  EXPECT_EQ(s.at("weird"), (RotationSettings{{key(test::kKeyA)}, RotationMode::Alert}));
  EXPECT_EQ(s.at("nomode"), (RotationSettings{{key(test::kKeyA)}, RotationMode::Alert}));
  EXPECT_EQ(s.at("number"), (RotationSettings{{}, RotationMode::Alert}));
  EXPECT_TRUE(state.accounts.empty());  // settings load whether or not the account is guarded
}

TEST(GuardFilesLoad, OnlyTheFirstSixtyFourRotationMembers) {
  TempDir tmp;
  nlohmann::json doc = nlohmann::json::object();
  // Sorts ahead of the lower-case names, so it takes the first of the 64 places even though its
  // name is refused.
  doc["AAA"] = {{"mode", "alert"}, {"backups", nlohmann::json::array()}};  // first, invalid
  for (int i = 0; i < 64; ++i) {
    std::string name = "m";
    // i / 26 picks the first letter and i % 26 the second, so the names sort in the order of i.
    // With AAA in front, i = 62 ("mck") is the 64th member and i = 63 ("mcl") the 65th.
    name += char('a' + i / 26);
    name += char('a' + i % 26);
    doc[name] = {{"mode", "one_tap"}, {"backups", nlohmann::json::array({test::kKeyA})}};
  }
  write_text(tmp.path() / "rotation.json", doc.dump());
  const GuardState state = load_from(tmp.path());
  EXPECT_EQ(state.rotation_settings.size(), 63u);
  EXPECT_TRUE(state.rotation_settings.contains("mck"));   // the 64th member
  EXPECT_FALSE(state.rotation_settings.contains("mcl"));  // the 65th member
}

TEST(GuardFilesLoad, DamagedRotationFileIsAbsent) {
  TempDir tmp;
  // The three faults are text after a complete object, an array at the top, and a byte that cannot
  // occur in UTF-8. Even the first, whose object is whole, must yield no settings.
  for (const std::string bad :
       {"{\"alice\": {\"mode\": \"alert\", \"backups\": []}} x", "[]", "\xFF{}"}) {
    write_text(tmp.path() / "rotation.json", bad);
    EXPECT_TRUE(load_from(tmp.path()).rotation_settings.empty()) << bad;
  }
}

TEST(AlertLog, AppendsTimedLinesWithoutCreatingTheFolder) {
  TempDir tmp;
  GuardState state;
  state.data_dir = tmp.path() / "later";
  append_alert_log(state, "YUBIKEY SETUP slot 82 x");  // lost: no folder yet
  EXPECT_FALSE(fs::exists(tmp.path() / "later"));

  state.data_dir = tmp.path();
  // Taken before the first append, so the time stamp in the log cannot be smaller.
  const auto before = unix_time_now();
  append_alert_log(state, "TAKEOVER @alice: + a | \xE2\x88\x92 b");
  append_alert_log(state, "RESTORED @alice");
  const std::string log = read_text(tmp.path() / "alerts.log");
  const auto space = log.find(' ');
  // Stops here if there is no space, because substr would throw when given npos as its start.
  ASSERT_NE(space, std::string::npos);
  EXPECT_GE(std::stoull(log.substr(0, space)), before);
  EXPECT_EQ(log.substr(space), " TAKEOVER @alice: + a | \xE2\x88\x92 b\n" + log.substr(0, space) +
                                   " RESTORED @alice\n");
}

// Keeps the set-id and sticky bits as well, so a comparison with 0600 also rules those out. It
// returns a value and so cannot use ASSERT; if stat fails, the failure is recorded and the zeroed
// struct gives 0.
mode_t file_mode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(AlertLog, IsOwnerOnlyFromItsFirstLineWhateverTheUmask) {
  TempDir tmp;
  GuardState state;
  state.data_dir = tmp.path();
  // With a umask of 0 nothing is masked out, so the mode found below is the one the code asked
  // for. The umask belongs to the whole process and is restored right after the append.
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
  // Gives the log a mode others can read, as a file made by other means might have.
  ASSERT_EQ(::chmod(log.c_str(), 0644), 0);
  ASSERT_TRUE(make_alert_log_owner_only(state).ok());
  EXPECT_EQ(file_mode(log), 0600u);
  // Tightening the mode must leave the lines already logged untouched.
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
  // A path below a plain file fails with a different system error (ENOTDIR) than a missing file
  // (ENOENT), and both must count as having no log.
  write_text(tmp.path() / "file", "");
  state.data_dir = tmp.path() / "file";  // the folder's place holds a file
  EXPECT_TRUE(make_alert_log_owner_only(state).ok());
}

// Only the owner may change a file's mode: a child that is not root meets a log it does not own.
TEST(AlertLog, StartUpReportsALogItCannotChange) {
  TempDir tmp;
  // The child runs as another user and needs search permission on the folder to reach the log at
  // all.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  const fs::path log = tmp.path() / "alerts.log";
  write_text(log, "");
  ASSERT_EQ(::chmod(log.c_str(), 0644), 0);
  GuardState state;
  state.data_dir = tmp.path();

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is dropped first, since a process that has given up root may no longer change it.
    // Without root at the start the child would still own the log, so it exits with 3 to ask for a
    // skip. _exit keeps the child from running the parent's exit handlers.
    if (::geteuid() != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const auto result = make_alert_log_owner_only(state);
    // rfind with position 0 tests for a prefix only; the system's own wording may follow it.
    const bool reported =
        !result.ok() && result.error().rfind("alerts.log could not be made owner-only: ", 0) == 0;
    ::_exit(reported ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // WEXITSTATUS means something only after a normal exit, so WIFEXITED is tested first.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) {
    GTEST_SKIP() << "needs root, to meet a file that another user owns";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The refused change must leave the mode as it was.
  EXPECT_EQ(file_mode(log), 0644u);
}

TEST(FileHelpers, ReadFileIfExists) {
  TempDir tmp;
  auto missing = read_file_if_exists(tmp.path() / "nope");
  // A missing file is a success that holds an empty optional, so callers can tell it from a file
  // that could not be read.
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());

  write_text(tmp.path() / "text", "h\xC3\xA9llo");
  auto text = read_file_if_exists(tmp.path() / "text");
  ASSERT_TRUE(text.ok());
  // The first star opens the result, the second the optional inside it.
  EXPECT_EQ(**text, "h\xC3\xA9llo");

  // C3 starts a two-byte UTF-8 character, but the bracket cannot continue it, so the content is
  // not valid text and is reported as an error.
  write_text(tmp.path() / "binary", "a\xC3(");
  auto binary = read_file_if_exists(tmp.path() / "binary");
  ASSERT_FALSE(binary.ok());
  EXPECT_FALSE(binary.error().empty());

  auto folder = read_file_if_exists(tmp.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_FALSE(folder.error().empty());
}

TEST(FileHelpers, SetOwnerOnlyMode) {
  TempDir tmp;
  const fs::path file = tmp.path() / "expiry.json";
  write_text(file, "{}");
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(set_owner_only_mode(file).ok());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(set_owner_only_mode(tmp.path() / "missing").ok());
  // The length is passed because a plain C string would end at the NUL. A system call would stop
  // there too and act on "a", so such a name has to be refused beforehand.
  const auto nul = set_owner_only_mode(fs::path(std::string("a\0b", 3)));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error(), "file name contained an unexpected NUL byte");
}

TEST(FileHelpers, DataDirFollowsHome) {
  const char* saved = std::getenv("HOME");
  // Copied at once, because the setenv calls below may invalidate the pointer from getenv.
  const std::string old = saved ? saved : "";
  ::setenv("HOME", "/home/op", 1);
  EXPECT_EQ(data_dir(), fs::path("/home/op/Library/Application Support/ferrovantis"));
  ::setenv("HOME", "", 1);
  // An empty HOME counts as unset; otherwise the data folder would become a path relative to
  // nothing useful.
  EXPECT_FALSE(data_dir().has_value());
  ::unsetenv("HOME");
  EXPECT_FALSE(data_dir().has_value());
  // If HOME was not set at the start, the unsetenv above has already restored that.
  if (saved) ::setenv("HOME", old.c_str(), 1);
}

// --- failures while writing --------------------------------------------------------------

void expect_no_tmp(const fs::path& dir) {
  // Looks at the folder's own entries and does not descend into subfolders.
  for (const auto& entry : fs::directory_iterator(dir)) {
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }
}

// Differs from sample_state in the text of each of the three files, so a test can tell which of
// the two states a file came from.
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
  const GuardState old_state = sample_state(dir);
  save_guard_files(old_state);
  // Without write permission on the folder no file can be created or renamed in it, even though
  // the files themselves stay writable to their owner.
  ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A child that is not root goes straight on, as the permission bits already bind it. Only a
    // root child has to change user, the group first.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    save_guard_files(other_state(dir));
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::chmod(dir.c_str(), 0755);
  // The folder was made writable again before this point, because a skip or a failed assertion
  // returns at once and files in a 0555 folder could not be deleted.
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
  const GuardState state = sample_state(tmp.path());
  fs::create_directory(tmp.path() / "baselines.json");
  // The file inside makes the folder non-empty, so a simple remove cannot clear the way for the
  // rename either.
  write_text(tmp.path() / "baselines.json" / "keep", "x");
  save_guard_files(state);
  EXPECT_EQ(read_text(tmp.path() / "accounts.txt"), accounts_file_text(state));
  EXPECT_EQ(read_text(tmp.path() / "rotation.json"), rotation_file_text(state));
  EXPECT_TRUE(fs::is_directory(tmp.path() / "baselines.json"));
  expect_no_tmp(tmp.path());
}

// A data folder that cannot exist (its parent is a file): nothing is written, nothing fails.
TEST(GuardFilesFailure, FolderUnderAFile) {
  TempDir tmp;
  write_text(tmp.path() / "file", "x");
  // Creating "data" must fail, since its parent is a plain file. Both the save and the log append
  // have to put up with that.
  GuardState state = sample_state(tmp.path() / "file" / "data");
  save_guard_files(state);
  append_alert_log(state, "RESTORED @alice");
  EXPECT_EQ(read_text(tmp.path() / "file"), "x");
}

// A process killed at any moment while saving leaves each file whole: the old or the new text.
TEST(GuardFilesFailure, KilledWhileSavingLeavesOldOrNew) {
  TempDir tmp;
  const fs::path dir = tmp.path();
  const GuardState a = sample_state(dir);
  const GuardState b = other_state(dir);
  // Gives each file a whole text before the first child starts, because a delay near 0 may kill it
  // before it has written anything.
  save_guard_files(a);

  // The fixed seed repeats the same sequence of delays from run to run, up to 20 ms each. Where in
  // a save the kill lands still depends on the machine.
  std::mt19937 random(20240601);
  std::uniform_int_distribution<int> delay_us(0, 20000);
  for (int round = 0; round < 40; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child never leaves this loop by itself; the kill ends it. Switching between two states
      // makes sure that a save really changes the content.
      for (;;) {
        save_guard_files(b);
        save_guard_files(a);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    // Waits until the child is gone, so nothing can still be writing while the files are read.
    ASSERT_EQ(::waitpid(child, &status, 0), child);

    const std::string accounts = read_text(dir / "accounts.txt");
    const std::string baselines = read_text(dir / "baselines.json");
    const std::string rotation = read_text(dir / "rotation.json");
    // Each file is judged by itself: a kill between two files may leave the accounts of b beside
    // the baselines of a. A mixture within one file, or a truncated one, matches neither text and
    // fails.
    EXPECT_TRUE(accounts == accounts_file_text(a) || accounts == accounts_file_text(b)) << round;
    EXPECT_TRUE(baselines == baselines_file_text(a) || baselines == baselines_file_text(b))
        << round;
    EXPECT_TRUE(rotation == rotation_file_text(a) || rotation == rotation_file_text(b)) << round;
  }
}

}  // namespace
}  // namespace fv
