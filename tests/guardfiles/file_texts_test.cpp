// The guard files' exact texts, and what their parsers make of every kind of content.
#include "src/guardfiles/file_texts.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/guardfiles/guard_files_fixtures.h"
#include "tests/support/temp_dir.h"

namespace fv {
namespace {

namespace fs = std::filesystem;
using test::account;
using test::kArrow;
using test::kDot;
using test::key;
using test::load_from;
using test::sample_state;
using test::TempDir;
using test::write_text;

// Checks both directions of the guard files: the exact text produced from a state in memory, and
// the state that comes back when hand-written files are loaded. The load tests write accounts.txt,
// baselines.json or rotation.json into a temporary folder, run load_from over it and compare
// accounts, baselines and rotation settings. Much of the input is damaged on purpose, to pin down
// how far one bad entry reaches: whether it is dropped alone, falls back to a weaker setting or
// marks a baseline as lost.
TEST(GuardFiles, ByteExactLayout) {
  const GuardState state = sample_state("/nowhere");
  EXPECT_EQ(accounts_file_text(state), "alice\nbob\ncarol.1\n");
  // bob has no baseline and is left out, while carol.1 has an empty one and is written as []. The
  // quote and backslash in x"y\z are escaped, but the dot and arrow stay as raw UTF-8 bytes.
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
  // Settings are written for zed too, although it is not among the accounts. Backup keys keep the
  // order they have in the state.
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
  const GuardState empty;
  EXPECT_EQ(accounts_file_text(empty), "");
  EXPECT_EQ(baselines_file_text(empty), "{}");
  EXPECT_EQ(rotation_file_text(empty), "{}");
}

TEST(GuardFilesLoad, AccountsRulesAndLimit) {
  TempDir tmp;
  std::string text = "Alice\n  bob \r\n\nbob\n";
  for (int i = 0; i < 70; ++i) {
    std::string name = "n";
    // Writes i in base 5 with the digits 1 to 5, lowest digit first, so the 70 names are distinct.
    // The size test gives i = 0 its one digit: 0 becomes "n1", 5 becomes "n12" and 7 becomes
    // "n32".
    for (int n = i; n > 0 || name.size() == 1; n /= 5) name += char('1' + n % 5);
    text += name + "\n";
  }
  write_text(tmp.path() / "accounts.txt", text);
  // Neither "Alice" nor the blank line uses up the limit: two bob lines and 62 generated names
  // make 64, which leaves 63 different accounts.
  const GuardState state = load_from(tmp.path());
  // "Alice" fails the name rule; bob counts twice toward the 64 lines but loads once.
  ASSERT_EQ(state.accounts.size(), 63u);
  EXPECT_EQ(state.accounts[0].name, "bob");
  EXPECT_EQ(state.accounts[1].name, "n1");
  EXPECT_FALSE(state.accounts[0].baseline.has_value());
}

TEST(GuardFilesLoad, AMalformedBaselineSpoilsOnlyItself) {
  TempDir tmp;
  write_text(tmp.path() / "accounts.txt", "alice\nbob\n");
  const std::string good = "\"owner " + kArrow + " (root) " + kDot + " threshold 1\"";
  for (const std::string& bad : {
           "{\"alice\": [" + good + "],}",                 // trailing comma: alice was whole
           "{\"alice\": [" + good + "], \"bob\": \"x\"}",  // a string instead of an array
           "{\"alice\": [" + good + "], \"bob\": [" + good + ", 3]}",  // a number among the lines
           "{\"alice\": [" + good + "], \"bob\": [null]}",             // a null among the lines
           "{\"alice\": [" + good + "]} x",                            // something after it
       }) {
    write_text(tmp.path() / "baselines.json", bad);
    const GuardState state = load_from(tmp.path());
    ASSERT_EQ(state.accounts.size(), 2u);
    ASSERT_TRUE(state.accounts[0].baseline.has_value()) << bad;
    // The variable good holds a JSON string with its quotes, so it is parsed here to get the bare
    // line that the baseline should contain.
    EXPECT_EQ(*state.accounts[0].baseline,
              Fingerprint{nlohmann::json::parse(good).get<std::string>()});
    EXPECT_FALSE(state.accounts[0].baseline_lost);
    // bob must be marked as lost even where the document never names him, as in the first and last
    // cases. The flag tells a baseline that damage may have taken from one that never existed.
    EXPECT_FALSE(state.accounts[1].baseline.has_value()) << bad;
    EXPECT_TRUE(state.accounts[1].baseline_lost) << bad;
    // Clears the log and the set-aside copies a round may leave, so that each document starts from
    // the same folder. Removing a file that is not there is no error.
    fs::remove(tmp.path() / "alerts.log");
    for (const auto& entry : fs::directory_iterator(tmp.path())) {
      if (entry.path().filename().string().rfind("baselines.json.damaged-", 0) == 0) {
        fs::remove(entry.path());
      }
    }
  }
  // Not an object: nothing of it can be used.
  write_text(tmp.path() / "baselines.json", "[" + good + "]");
  // With an array at the top there is no name to tie a line to, so even alice, whole in the
  // earlier cases, loses her baseline.
  const GuardState state = load_from(tmp.path());
  EXPECT_FALSE(state.accounts[0].baseline.has_value());
  EXPECT_TRUE(state.accounts[0].baseline_lost);
}

TEST(GuardFilesLoad, BaselineKeysAreNormalisedSortedAndDeduplicated) {
  TempDir tmp;
  write_text(tmp.path() / "accounts.txt", "alice\nbob\n");
  const std::string legacy = "owner " + kDot + " key " + test::kKeyALegacy + " " + kDot + " w1";
  const std::string canonical = "owner " + kDot + " key " + test::kKeyA + " " + kDot + " w1";
  const std::string header = "owner " + kArrow + " (root) " + kDot + " threshold 1";
  const std::string odd = "owner " + kDot + " key " + test::kKeyBLegacy;  // no tail: kept
  nlohmann::json doc = {{"alice", nlohmann::json::array({header, legacy, canonical, odd})},
                        {"bob", nlohmann::json::array()},
                        {"stranger", nlohmann::json::array({header})}};
  // A repeated name: the later array wins.
  std::string text = doc.dump();
  // A json object cannot hold the same name twice, so the duplicate is spliced into the text right
  // after the opening brace, ahead of the real alice.
  text.insert(1, "\"alice\": [\"stale\"], ");
  write_text(tmp.path() / "baselines.json", text);
  const GuardState state = load_from(tmp.path());
  // "stranger" is not listed, but its baseline keeps it guarded.
  ASSERT_EQ(state.accounts.size(), 3u);
  ASSERT_TRUE(state.accounts[0].baseline);
  // Four lines become three, because legacy turns into canonical once its key is rewritten. They
  // stand in byte order: the dot starts with C2 and the arrow with E2, so key lines come before
  // the header.
  EXPECT_EQ(*state.accounts[0].baseline, (Fingerprint{odd, canonical, header}));
  ASSERT_TRUE(state.accounts[1].baseline);
  EXPECT_TRUE(state.accounts[1].baseline->empty());
  EXPECT_EQ(state.accounts[2].name, "stranger");
  EXPECT_EQ(state.accounts[2].baseline, Fingerprint{header});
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
  EXPECT_EQ(s.size(), 8u);
  EXPECT_FALSE(s.contains("Bad.Name"));
  // Automatic mode without a usable list of backups falls back to Alert. That covers a missing
  // list, an empty one, an unreadable key and five keys, where not even the first few are kept.
  EXPECT_EQ(s.at("auto.nokeys"), (RotationSettings{{}, RotationMode::Alert}));
  EXPECT_EQ(s.at("auto.empty"), (RotationSettings{{}, RotationMode::Alert}));
  EXPECT_EQ(s.at("auto.five"), (RotationSettings{{}, RotationMode::Alert}));
  EXPECT_EQ(s.at("auto.bad"), (RotationSettings{{}, RotationMode::Alert}));
  // The mode is trimmed and "onetap" is accepted beside "one_tap". The legacy spelling yields the
  // same key as kKeyA, and the number 7 is skipped without harming its neighbours.
  EXPECT_EQ(s.at("onetap"),
            (RotationSettings{{key(test::kKeyA), key(test::kKeyB)}, RotationMode::OneTap}));
  // Mode names are case-sensitive, so "Auto" is unknown and means Alert, but the key is kept.
  EXPECT_EQ(s.at("weird"), (RotationSettings{{key(test::kKeyA)}, RotationMode::Alert}));
  EXPECT_EQ(s.at("nomode"), (RotationSettings{{key(test::kKeyA)}, RotationMode::Alert}));
  EXPECT_EQ(s.at("number"), (RotationSettings{{}, RotationMode::Alert}));
  EXPECT_TRUE(state.accounts.empty());  // settings load whether or not the account is guarded
}

TEST(GuardFilesLoad, OnlyTheFirstSixtyFourRotationMembers) {
  TempDir tmp;
  nlohmann::json doc = nlohmann::json::object();
  // The json object sorts its names and capitals come before small letters, so this member is read
  // first. It is refused for its name yet still uses one of the 64 places, hence 63 settings
  // below.
  doc["AAA"] = {{"mode", "alert"}, {"backups", nlohmann::json::array()}};  // first, invalid
  for (int i = 0; i < 64; ++i) {
    std::string name = "m";
    // Two letters count in base 26, so sorted order equals the order of i: 62 gives "mck" (62 / 26
    // = 2, remainder 10) and 63 gives "mcl".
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

}  // namespace
}  // namespace fv
