#include "src/rotate/rotation_plan.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "src/guard/fingerprint.h"
#include "tests/rotate/rotate_test_support.h"

namespace fv {
namespace {

using nlohmann::json;
using test::account_reply;
using test::key;
using test::key_authority;

const std::string kMinus = "\xE2\x88\x92 ";

json enrolled_reply(bool with_active = true) {
  return account_reply(
      "alice", key_authority({test::kKeyA, test::kKeyR1}),
      with_active ? std::optional<json>(key_authority({test::kKeyC})) : std::nullopt);
}

Result<RotationPlan, std::string> plan(const json& reply, std::vector<std::string> backups,
                                       const std::optional<Fingerprint>& baseline = std::nullopt,
                                       const std::string& account = "alice") {
  std::vector<PublicKey> keys;
  for (const auto& b : backups) keys.push_back(key(b));
  return plan_rotation(reply, account, key(test::kKeyR1), keys, baseline);
}

TEST(RotationPlan, OwnerAndActiveWithExpectedFingerprint) {
  const auto p = plan(enrolled_reply(), {test::kKeyD, test::kKeyB});
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->account, "alice");
  // K1 backups (sorted by bytes) before the R1 signer.
  ASSERT_EQ(p->owner.keys.size(), 3u);
  EXPECT_EQ(p->owner.keys[2].key, key(test::kKeyR1));
  EXPECT_TRUE(public_key_less(p->owner.keys[0].key, p->owner.keys[1].key));
  ASSERT_TRUE(p->active);
  EXPECT_EQ(p->active->keys.size(), 2u);
  EXPECT_EQ(p->active->threshold, 1u);

  json changed = enrolled_reply();
  changed["permissions"][0]["required_auth"] = key_authority({test::kKeyB, test::kKeyD});
  changed["permissions"][1]["required_auth"] =
      key_authority({test::kKeyB, test::kKeyD, test::kKeyR1});
  EXPECT_EQ(p->expected, read_authority(changed)->lines);
  EXPECT_EQ(p->adding, (std::vector<std::string>{
                           "+ active · key " + test::kKeyB + " · w1",
                           "+ active · key " + test::kKeyD + " · w1",
                           "+ owner · key " + test::kKeyB + " · w1",
                           "+ owner · key " + test::kKeyD + " · w1",
                       }));
  EXPECT_EQ(p->removing, (std::vector<std::string>{
                             kMinus + "active · key " + test::kKeyC + " · w1",
                             kMinus + "owner · key " + test::kKeyA + " · w1",
                         }));
  EXPECT_TRUE(p->manual.empty());
  EXPECT_EQ(rotation_preview_json(*p).dump().substr(0, 11), R"({"adding":[)");
}

TEST(RotationPlan, AccountWithoutActiveTouchesOwnerOnly) {
  const auto p = plan(enrolled_reply(false), {test::kKeyB});
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_FALSE(p->active);
  for (const auto& line : p->adding) EXPECT_EQ(line.rfind("+ owner ", 0), 0u) << line;
  for (const auto& line : p->removing) EXPECT_EQ(line.rfind(kMinus + "owner ", 0), 0u) << line;
}

TEST(RotationPlan, RefusalsInOrder) {
  json other = enrolled_reply();
  other["account_name"] = "bob";
  json missing = enrolled_reply();
  missing.erase("account_name");
  json no_perms = enrolled_reply();
  no_perms["permissions"] = json::array();
  struct Case {
    json reply;
    std::vector<std::string> backups;
    std::string error;
    std::string account = "alice";
  };
  const Case cases[] = {
      {enrolled_reply(), {test::kKeyB}, "not a valid account name", "alice!"},
      {other, {test::kKeyB}, "chain response is for a different account — refusing"},
      {missing, {test::kKeyB}, "chain response is for a different account — refusing"},
      {other, {}, "chain response is for a different account — refusing"},
      {enrolled_reply(), {}, "no backup keys configured"},
      {enrolled_reply(),
       {test::kKeyB, test::kKeyC, test::kKeyD, test::kKeyE, test::kKeyF},
       "at most 4 backup keys"},
      {enrolled_reply(),
       {test::kKeyB, test::kKeyR1},
       "a backup key must differ from the signing YubiKey"},
      {account_reply("alice", key_authority({test::kKeyA})),
       {test::kKeyB},
       "the YubiKey plugged in (PUB_R1_7eQ5VMb…EgJC8Z) is not on this account's owner permission "
       "— plug in the YubiKey you enrolled on owner"},
      {enrolled_reply(), {test::kKeyB, test::kKeyB}, "refusing unsafe authority: duplicate key"},
  };
  for (const Case& c : cases) {
    const auto p = plan(c.reply, c.backups, std::nullopt, c.account);
    ASSERT_FALSE(p.ok()) << c.error;
    EXPECT_EQ(p.error(), c.error);
  }
}

TEST(RotationPlan, ManualLinesAreBaselineChangesOutsideOwnerAndActive) {
  json baseline_reply = enrolled_reply();
  baseline_reply["permissions"].push_back({{"perm_name", "ownerx"},
                                           {"parent", "owner"},
                                           {"required_auth", key_authority({test::kKeyE})},
                                           {"linked_actions", json::array()}});
  json now = enrolled_reply();
  now["permissions"][0]["required_auth"]["threshold"] = 2;
  now["permissions"][1]["linked_actions"] =
      json::array({{{"account", "eosio.token"}, {"action", "transfer"}}});
  now["permissions"].push_back({{"perm_name", "claim"},
                                {"parent", "active"},
                                {"required_auth", key_authority({test::kKeyF})},
                                {"linked_actions", json::array()}});
  const Fingerprint baseline = read_authority(baseline_reply)->lines;

  const auto p = plan(now, {test::kKeyB}, baseline);
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->manual, (std::vector<std::string>{
                           "+ claim · key " + test::kKeyF + " · w1",
                           "+ claim ← active · threshold 1",
                           kMinus + "ownerx · key " + test::kKeyE + " · w1",
                           kMinus + "ownerx ← owner · threshold 1",
                       }));
  EXPECT_TRUE(plan(now, {test::kKeyB})->manual.empty());
}

// An account padded past 64 entries is still rotated: owner and active are rebuilt as always,
// and the manual lines list what can be listed and say that more exists.
TEST(RotationPlan, AnAccountPaddedPastTheLimitIsPlannedAndSaysMoreExists) {
  const std::string more = " — more than this program can check in full";
  json linked = json::array();
  for (int i = 0; i < 65; ++i) {
    linked.push_back({{"account", "token." + std::string(1, char('a' + i / 26)) +
                                      std::string(1, char('a' + i % 26))},
                      {"action", "transfer"}});
  }
  json padded = enrolled_reply();
  padded["permissions"][0]["linked_actions"] = linked;  // active
  padded["permissions"].push_back({{"perm_name", "claim"},
                                   {"parent", "active"},
                                   {"required_auth", key_authority({test::kKeyF})},
                                   {"linked_actions", linked}});
  json owner_keys = json::array();
  for (int i = 0; i < 65; ++i) owner_keys.push_back({{"key", test::kKeyR1}, {"weight", 1}});
  padded["permissions"][1]["required_auth"]["keys"] = owner_keys;
  const Fingerprint baseline = read_authority(enrolled_reply())->lines;

  const auto p = plan(padded, {test::kKeyB}, baseline);
  ASSERT_TRUE(p.ok()) << p.error();
  ASSERT_TRUE(p->active);
  EXPECT_EQ(p->owner.keys.size(), 2u);
  EXPECT_EQ(p->active->keys.size(), 1u);
  // The owner's 65 keys are replaced; the linked actions stay, and so does their note.
  ASSERT_GE(p->manual.size(), 2u);
  EXPECT_EQ(p->manual[0], "+ permission active has more than 64 linked actions" + more);
  EXPECT_EQ(p->manual[1], "+ permission claim has more than 64 linked actions" + more);
  EXPECT_EQ(std::count(p->manual.begin(), p->manual.end(), "+ claim · linked token.aa::transfer"),
            1);
  for (const auto& line : p->manual) EXPECT_EQ(line.find("owner"), std::string::npos) << line;
  EXPECT_EQ(std::count_if(p->expected.begin(), p->expected.end(),
                          [](const std::string& l) { return l.starts_with("claim · linked "); }),
            64);
  EXPECT_EQ(std::count_if(p->adding.begin(), p->adding.end(),
                          [](const std::string& l) { return l.starts_with("+ owner · key "); }),
            1);  // the backup; the signer's key line was there already
  // Without a baseline the notes are still there.
  EXPECT_EQ(
      plan(padded, {test::kKeyB})->manual,
      (std::vector<std::string>{"+ permission active has more than 64 linked actions" + more,
                                "+ permission claim has more than 64 linked actions" + more}));
}

}  // namespace
}  // namespace fv
