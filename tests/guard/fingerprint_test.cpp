/*
 * Checks how an account reply is turned into text lines and how two sets of lines are compared.
 * JSON replies, read from fixture files or built in code, go through read_authority, often by way
 * of a helper that also demands that no list was over its limit. Expected lines are spelled out in
 * full, so a change of wording, order or default shows up here. Tests that expect an error or an
 * over-long list call read_authority directly. The comparison of fingerprints is tried both on
 * such readings and on plain letters.
 */
#include "src/guard/fingerprint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_keys.h"

namespace fv {
namespace {

using json = nlohmann::json;

// Parsing runs with exceptions off, so a missing or malformed file gives a discarded value, which
// fails the test with the file's name instead of throwing.
json fixture(const std::string& name) {
  std::ifstream in(std::string(FV_SOURCE_DIR) + "/tests/guard/fixtures/" + name);
  std::stringstream text;
  text << in.rdbuf();
  json doc = json::parse(text.str(), nullptr, false);
  EXPECT_FALSE(doc.is_discarded()) << name;
  return doc;
}

// The lines of a reply read in full, as the watcher and the rotation plan read it.
Fingerprint fingerprint_of(const json& reply) {
  // A failed reading is recorded and gives an empty fingerprint, since a fatal ASSERT cannot be
  // used in a function that returns a value. error() is asked for only when the reading failed.
  auto result = read_authority(reply);
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error());
  if (!result.ok()) return {};
  // Nothing may be cut away here, or a test could compare a partial reading without noticing.
  EXPECT_EQ(result->beyond_limit, std::vector<std::string>{});
  return result->lines;
}

TEST(Fingerprint, RealShapedReply) {
  const Fingerprint lines = fingerprint_of(fixture("get_account_alice.json"));
  // The order is by bytes: "·" begins with 0xC2 and "←" with 0xE2 in UTF-8, so a permission's
  // keys, accounts, waits and links come before its own header line.
  const Fingerprint expected = {
      "active · account bob@active · w1",
      "active · key " + test::kKeyB + " · w1",
      "active · wait 3600s · w1",
      "active ← owner · threshold 2",
      "claim · key " + test::kKeyR1 + " · w1",
      "claim · linked eosio.token::*",
      "claim · linked eosio::voteproducer",
      "claim ← active · threshold 1",
      "owner · key " + test::kKeyA + " · w1",  // sent in the legacy form
      "owner ← (root) · threshold 1",
  };
  EXPECT_EQ(lines, expected);
  EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end()));
}

TEST(Fingerprint, LegacyKeyMatchesItsCanonicalForm) {
  json legacy = fixture("get_account_alice.json");
  json canonical = legacy;
  canonical["permissions"][2]["required_auth"]["keys"][0]["key"] = test::kKeyA;
  // The fixture must still hold the legacy text; were it canonical already, both sides would be
  // the same document and the comparison would prove nothing.
  ASSERT_EQ(legacy["permissions"][2]["required_auth"]["keys"][0]["key"], test::kKeyALegacy);
  EXPECT_EQ(fingerprint_of(legacy), fingerprint_of(canonical));
  EXPECT_TRUE(diff_fingerprints(fingerprint_of(legacy), fingerprint_of(canonical)).empty());
}

TEST(Fingerprint, DefaultsForOddFields) {
  const Fingerprint lines = fingerprint_of(fixture("get_account_odd.json"));
  // These lines are not in sorted order, so make_fingerprint has to bring them into the form a
  // reading has before the two can be equal.
  const Fingerprint expected = make_fingerprint({
      // no required_auth: header with threshold 0 and still the linked actions
      "nokeys ← (root) · threshold 0",
      "nokeys · linked eosio::buyram",
      "nokeys · linked ?::*",
      // name cut to 13 characters; weights and thresholds that are not integers count 0
      "averyveryvery ← (root) · threshold 0",
      "averyveryvery · key " + test::kKeyC + " · w0",
      "averyveryvery · key " + test::kKeyD + " · w0",
      "averyveryvery · key nota key · w0",
      "averyveryvery · key ? · w2",
      "averyveryvery · account ?@? · w1",
      "averyveryvery · account carol@? · w65535",
      "averyveryvery · account ?@? · w0",
      "averyveryvery · wait 0s · w1",
      "averyveryvery · wait 86400s · w0",
      // nothing named, required_auth null
      "? ← (root) · threshold 0",
  });
  EXPECT_EQ(lines, expected);
}

TEST(Fingerprint, FailsOnlyWithoutPermissions) {
  struct Case {
    json reply;
    const char* error;
  };
  // An empty array is told apart from a missing or mistyped one, and a reply that is no object at
  // all, even null, gives an error rather than an exception.
  const Case cases[] = {
      {json::parse(R"({"permissions": []})"), "account has no permissions"},
      {json::parse(R"({"account_name": "x"})"), "response has no permissions array"},
      {json::parse(R"({"permissions": {}})"), "response has no permissions array"},
      {json::parse(R"([1, 2])"), "response has no permissions array"},
      {json(nullptr), "response has no permissions array"},
  };
  for (const auto& c : cases) {
    auto result = read_authority(c.reply);
    ASSERT_FALSE(result.ok()) << c.reply.dump();
    EXPECT_EQ(result.error(), c.error);
  }
  // A non-object element still gives a header of defaults.
  EXPECT_EQ(fingerprint_of(json::parse(R"({"permissions": [5]})")),
            Fingerprint{"? ← (root) · threshold 0"});
}

// "{prefix}{i}", built by appending: GCC 12 warns falsely when a short literal is put in front.
std::string numbered(std::string prefix, int i) {
  return prefix.append(std::to_string(i));
}

// A permission "p" with `n` entries in each of its lists, and `perms` permissions in all.
json reply_with_lists(int perms, int keys, int accounts, int waits, int linked) {
  // Only this first permission carries lists. The entries of each list are numbered from 0, so no
  // two lines are alike and the number of lines equals the number of entries.
  json first = {{"perm_name", "p"}, {"parent", "owner"}};
  json auth = {{"threshold", 1},
               {"keys", json::array()},
               {"accounts", json::array()},
               {"waits", json::array()}};
  for (int i = 0; i < keys; ++i) auth["keys"].push_back({{"key", numbered("k", i)}, {"weight", 1}});
  for (int i = 0; i < accounts; ++i) {
    auth["accounts"].push_back(
        {{"permission", {{"actor", numbered("a", i)}, {"permission", "active"}}}, {"weight", 1}});
  }
  for (int i = 0; i < waits; ++i) auth["waits"].push_back({{"wait_sec", i}, {"weight", 1}});
  first["required_auth"] = auth;
  first["linked_actions"] = json::array();
  for (int i = 0; i < linked; ++i) {
    first["linked_actions"].push_back({{"account", numbered("c", i)}, {"action", "x"}});
  }
  json permissions = json::array({first});
  // Counting starts at 1 because "p" is the first permission: perms = 66 adds q1 to q65, which
  // makes q63 the 64th and q64 the 65th. These have a name only and so read as "(root)" with
  // threshold 0.
  for (int i = 1; i < perms; ++i) permissions.push_back({{"perm_name", numbered("q", i)}});
  return {{"permissions", permissions}};
}

TEST(Fingerprint, SixtyFourOfEveryListAreFingerprintedInFull) {
  const Fingerprint lines = fingerprint_of(reply_with_lists(64, 64, 64, 64, 64));
  const auto count = [&](const std::string& part) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(part) != std::string::npos; });
  };
  EXPECT_EQ(count(" ← "), 64);
  EXPECT_EQ(count("p · key "), 64);
  EXPECT_EQ(count("p · account "), 64);
  EXPECT_EQ(count("p · wait "), 64);
  EXPECT_EQ(count("p · linked "), 64);
  EXPECT_EQ(count("q63 ←"), 1);
}

// A 65th entry anywhere is never cut away in silence: the first 64 of every list are read, and
// every list over the limit is noted.
TEST(ReadAuthority, TheFirstSixtyFourAreReadAndEveryListOverTheLimitIsNoted) {
  const std::string tail = " — more than this program can check in full";
  struct Case {
    json reply;
    std::vector<std::string> notes;
    std::string last_line;  // the 64th entry's line is read, the 65th's is not
    std::string cut_line;
  };
  // Numbering from 0 puts the 64th entry at 63 and the 65th at 64. The last case goes over three
  // limits at once and fixes the order of the notes: the account's own first, then the
  // permission's keys before its linked actions.
  const Case cases[] = {
      {reply_with_lists(66, 1, 1, 1, 1),
       {"account has more than 64 permissions" + tail},
       "q63 ← (root) · threshold 0",
       "q64 ← (root) · threshold 0"},
      {reply_with_lists(2, 65, 1, 1, 1),
       {"permission p has more than 64 keys" + tail},
       "p · key k63 · w1",
       "p · key k64 · w1"},
      {reply_with_lists(2, 1, 65, 1, 1),
       {"permission p has more than 64 accounts" + tail},
       "p · account a63@active · w1",
       "p · account a64@active · w1"},
      {reply_with_lists(2, 1, 1, 65, 1),
       {"permission p has more than 64 waits" + tail},
       "p · wait 63s · w1",
       "p · wait 64s · w1"},
      {reply_with_lists(2, 1, 1, 1, 65),
       {"permission p has more than 64 linked actions" + tail},
       "p · linked c63::x",
       "p · linked c64::x"},
      {reply_with_lists(65, 65, 1, 1, 65),
       {"account has more than 64 permissions" + tail, "permission p has more than 64 keys" + tail,
        "permission p has more than 64 linked actions" + tail},
       "p · linked c63::x",
       "p · linked c64::x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.notes.back());
    // Going over a limit is not an error: the reading succeeds and the notes carry the warning, so
    // a caller has to look at beyond_limit as well as ok().
    const auto reading = read_authority(c.reply);
    ASSERT_TRUE(reading.ok()) << reading.error();
    EXPECT_EQ(reading->beyond_limit, c.notes);
    const auto& lines = reading->lines;
    EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end()));
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.last_line), lines.end());
    EXPECT_EQ(std::find(lines.begin(), lines.end(), c.cut_line), lines.end());
  }
  const auto whole = read_authority(reply_with_lists(64, 64, 64, 64, 64));
  ASSERT_TRUE(whole.ok());
  EXPECT_TRUE(whole->beyond_limit.empty());
  EXPECT_EQ(whole->lines.size(), 64u + 4 * 64u);  // 64 headers; 64 keys, accounts, waits, links
}

// The reply the cut used to hide a takeover in: 64 decoy permissions before "active" and "owner".
TEST(Fingerprint, OwnerAfterSixtyFourPermissionsIsNotIgnored) {
  json reply = fixture("get_account_alice.json");
  json padded = json::array();
  for (int i = 0; i < 64; ++i) padded.push_back({{"perm_name", numbered("d", i)}});
  for (const auto& permission : reply["permissions"]) padded.push_back(permission);
  reply["permissions"] = padded;
  auto result = read_authority(reply);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->beyond_limit,
            std::vector<std::string>{
                "account has more than 64 permissions — more than this program can check in full"});
  // Each decoy gives just a header, hence 64 lines and none from the real permissions. Text order
  // puts "d9" last, after "d63", because '9' is greater than '6'.
  EXPECT_EQ(result->lines.size(), 64u);
  EXPECT_EQ(result->lines.back(), "d9 ← (root) · threshold 0");
}

TEST(Fingerprint, KeyTextCutAtOneHundredSixtyCharacters) {
  const std::string long_key(200, 'x');
  const json reply = {
      {"permissions",
       {{{"perm_name", "owner"},
         {"parent", ""},
         {"required_auth", {{"threshold", 1}, {"keys", {{{"key", long_key}, {"weight", 1}}}}}}}}}};
  const Fingerprint lines = fingerprint_of(reply);
  ASSERT_EQ(lines.size(), 2u);
  // The key line sorts ahead of the header, and 160 of the key's 200 characters remain.
  EXPECT_EQ(lines[0], "owner · key " + std::string(160, 'x') + " · w1");
}

TEST(DiffFingerprints, PlusLinesBeforeMinusLines) {
  const std::vector<std::string> baseline = {"a", "c", "e"};
  EXPECT_TRUE(diff_fingerprints(baseline, baseline).empty());
  EXPECT_EQ(diff_fingerprints(baseline, {"a", "b", "c", "e"}), (std::vector<std::string>{"+ b"}));
  // The removal mark is the minus sign U+2212, three bytes in UTF-8, not the ASCII hyphen.
  EXPECT_EQ(diff_fingerprints(baseline, {}),
            (std::vector<std::string>{"\xE2\x88\x92 a", "\xE2\x88\x92 c", "\xE2\x88\x92 e"}));
  // Neither side is sorted or free of duplicates. "a" is on both sides and drops out, the repeated
  // "c" and "b" are told once, and each group comes out sorted.
  EXPECT_EQ(diff_fingerprints({"b", "a", "b"}, {"d", "c", "a", "c"}),
            (std::vector<std::string>{"+ c", "+ d", "\xE2\x88\x92 b"}));
}

}  // namespace
}  // namespace fv
