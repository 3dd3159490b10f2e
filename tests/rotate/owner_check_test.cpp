/*
 * Covers what is concluded from a get_account reply about a signer key: whether it can sign for
 * owner alone, and what an enrolment report offers, be it a command to run, a note saying why it
 * must be done by hand, or neither. Replies come from account_reply and key_authority and are then
 * edited as JSON to make an owner malformed or unusual. Several replies carry more than one
 * defect, which fixes the order in which the checks answer.
 */
#include "src/rotate/owner_check.h"

#include <gtest/gtest.h>

#include "tests/rotate/rotate_test_support.h"

namespace fv {
namespace {

using nlohmann::json;
using test::account_reply;
using test::key;
using test::key_authority;

// Holds the shortened text of test::kKeyR1, so it fits only checks made with that signer.
const std::string kNotOnOwner =
    "the YubiKey plugged in (PUB_R1_7eQ5VMb…EgJC8Z) is not on this account's owner permission — "
    "plug in the YubiKey you enrolled on owner";

// Turns both outcomes into text, so one table can hold acceptances and refusals.
std::string owner_refusal(const json& reply, const std::string& signer = test::kKeyR1) {
  const auto checked = check_signer_on_owner(reply, key(signer));
  return checked.ok() ? "accepted" : checked.error();
}

TEST(OwnerCheck, AnswersInOrder) {
  json no_owner = account_reply("alice", key_authority({test::kKeyA}));
  // Without an active authority the reply has a single permission, so index 0 is owner.
  no_owner["permissions"][0]["perm_name"] = "owner2";
  json no_auth = account_reply("alice", key_authority({test::kKeyA}));
  no_auth["permissions"][0].erase("required_auth");
  json text_threshold = account_reply("alice", key_authority({test::kKeyR1}));
  // A threshold given as text is treated as missing, not converted.
  text_threshold["permissions"][0]["required_auth"]["threshold"] = "1";
  // The same key twice with weight 1 each: 1 + 1 meets the threshold of 2.
  json two_entries = account_reply("alice", key_authority({test::kKeyR1, test::kKeyR1}, 2));

  struct Case {
    json reply;
    std::string answer;
  };
  // The first two replies also lack the signer's key, yet the answer is about the permission's
  // structure, which is checked before any key is looked for.
  const Case cases[] = {
      {no_owner, "account has no owner permission"},
      {no_auth, "owner has no required_auth"},
      {text_threshold, "owner has no threshold"},
      {account_reply("alice", key_authority({test::kKeyA, test::kKeyR1})), "accepted"},
      {account_reply("alice", key_authority({test::kKeyA})), kNotOnOwner},
      {account_reply("alice", key_authority({test::kKeyR1}, 2)),
       "owner now needs weight 2 but the YubiKey has 1 — it can no longer sign for owner alone"},
      {two_entries, "accepted"},  // weights of equal keys add up
  };
  for (const Case& c : cases) EXPECT_EQ(owner_refusal(c.reply), c.answer) << c.reply.dump();
  // A K1 signer matches its legacy text.
  EXPECT_EQ(owner_refusal(account_reply("alice", key_authority({test::kKeyALegacy})), test::kKeyA),
            "accepted");
}

TEST(OwnerCheck, WeightZeroOrNotANumberIsNotOnOwner) {
  json reply = account_reply("alice", key_authority({test::kKeyR1}));
  // A listed key of weight 0 gets the same answer as an absent one, not the answer about too
  // little weight.
  reply["permissions"][0]["required_auth"]["keys"][0]["weight"] = 0;
  EXPECT_EQ(owner_refusal(reply), kNotOnOwner);
  reply["permissions"][0]["required_auth"]["keys"][0]["weight"] = "1";
  EXPECT_EQ(owner_refusal(reply), kNotOnOwner);
}

TEST(OwnerCheck, OnlyTheFirst64EntriesCount) {
  // The signer sits at index 64, the 65th entry, and is not seen; removing one filler moves it to
  // index 63, where it is. Fillers that do not parse are passed over but still use up places.
  std::vector<std::string> keys(64, "not a key");
  keys.push_back(test::kKeyR1);
  EXPECT_EQ(owner_refusal(account_reply("alice", key_authority(keys))), kNotOnOwner);
  keys.erase(keys.begin());
  EXPECT_EQ(owner_refusal(account_reply("alice", key_authority(keys))), "accepted");
}

Result<EnrollReport, std::string> enroll(const json& reply, const std::string& account = "alice") {
  return build_enroll_report(reply, account, key(test::kKeyR1));
}

TEST(Enrolment, EnrolledSignerHasNoCommandOrNote) {
  const auto report =
      enroll(account_reply("alice", key_authority({test::kKeyALegacy, test::kKeyR1})));
  ASSERT_TRUE(report.ok()) << report.error();
  EXPECT_TRUE(report->enrolled);
  EXPECT_FALSE(report->command);
  EXPECT_FALSE(report->note);
  // The legacy text in the reply is listed in its newer form.
  EXPECT_EQ(report->owner_keys, (std::vector<std::string>{test::kKeyA, test::kKeyR1}));
  // nlohmann::json keeps object keys sorted, so the expected text is in alphabetical order. Unset
  // fields are written as null, not left out.
  EXPECT_EQ(enroll_report_json(*report, key(test::kKeyR1)).dump(),
            R"({"command":null,"enrolled":true,"note":null,"ok":true,"owner_keys":[")" +
                test::kKeyA + R"(",")" + test::kKeyR1 + R"("],"signer":")" + test::kKeyR1 +
                R"("})");
}

TEST(Enrolment, CommandAddsTheSignerToASingleKeyOwner) {
  // The R1 signer comes after the K1 key.
  const auto report = enroll(account_reply("alice", key_authority({test::kKeyALegacy})));
  ASSERT_TRUE(report.ok()) << report.error();
  EXPECT_FALSE(report->enrolled);
  EXPECT_FALSE(report->note);
  ASSERT_TRUE(report->command);
  // The whole owner authority is written out, because updateauth replaces it: the existing key
  // stays and the signer joins it with weight 1 at threshold 1, so either can sign alone. The
  // single quotes let a shell pass the JSON as one argument.
  EXPECT_EQ(
      *report->command,
      R"(proton action eosio updateauth '{"account":"alice","auth":{"accounts":[],"keys":[{"key":")" +
          test::kKeyA + R"(","weight":1},{"key":")" + test::kKeyR1 +
          R"(","weight":1}],"threshold":1,"waits":[]},"parent":"","permission":"owner"}' alice@owner)");
  EXPECT_EQ(enroll_report_json(*report, std::nullopt)["signer"], nullptr);
}

TEST(Enrolment, NotesAndErrorsInTheirOrder) {
  json zero_weight = account_reply("alice", key_authority({test::kKeyA, test::kKeyR1}));
  // Index 1 is the signer's own entry.
  zero_weight["permissions"][0]["required_auth"]["keys"][1]["weight"] = 0;
  json delegates = account_reply("alice", key_authority({test::kKeyA}));
  delegates["permissions"][0]["required_auth"]["accounts"] =
      json::array({{{"permission", {{"actor", "bob"}, {"permission", "active"}}}, {"weight", 1}}});
  json waits = account_reply("alice", key_authority({test::kKeyA}));
  waits["permissions"][0]["required_auth"]["waits"] =
      json::array({{{"wait_sec", 60}, {"weight", 1}}});
  json heavy = account_reply("alice", key_authority({test::kKeyA, test::kKeyB}));
  // One more than the largest 16-bit weight, 65535.
  heavy["permissions"][0]["required_auth"]["keys"][1]["weight"] = 65536;
  // Both entries are bad, and the expected note is about the first, so entries are judged in list
  // order.
  json webauth_first = account_reply("alice", key_authority({"PUB_WA_abc", test::kKeyB}));
  webauth_first["permissions"][0]["required_auth"]["keys"][1]["weight"] = 65536;
  json no_weight = account_reply("alice", key_authority({test::kKeyA}));
  // A missing weight counts as zero and ends in the authority builder's refusal, an error and not
  // a note.
  no_weight["permissions"][0]["required_auth"]["keys"][0].erase("weight");
  json no_owner = account_reply("alice", key_authority({test::kKeyA}));
  no_owner["permissions"][0]["perm_name"] = "boss";

  const std::string webauth =
      "this owner holds a key type Ferrovantis can't re-sign safely (e.g. WebAuth) — enroll by "
      "hand";
  // Each row fills exactly one of note and error, and the loop picks its checks by whether error
  // is empty.
  struct Case {
    json reply;
    std::string note;   // empty when the route fails instead
    std::string error;  // empty when a note is expected
    std::string account = "alice";
  };
  // In the first row the signer is on owner with weight 1, but the threshold of 2 is what gets
  // reported. The `Alice` reply matches the account asked for, so only the name check can refuse
  // it.
  const Case cases[] = {
      {account_reply("alice", key_authority({test::kKeyR1}, 2)),
       "this owner is multi-signature (threshold above 1) — enroll the YubiKey with your "
       "co-signers by hand",
       ""},
      {zero_weight, "the YubiKey is on owner but without enough weight — fix its weight by hand",
       ""},
      {delegates,
       "this owner delegates to other accounts or waits — enroll the YubiKey by hand so nothing "
       "is dropped",
       ""},
      {waits,
       "this owner delegates to other accounts or waits — enroll the YubiKey by hand so nothing "
       "is dropped",
       ""},
      {heavy, "unexpected key weight on owner", ""},
      {webauth_first, webauth, ""},
      {account_reply("alice", key_authority({"not a key"})), webauth, ""},
      {no_weight, "", "refusing unsafe authority: zero-weight entry"},
      {account_reply("bob", key_authority({test::kKeyA})), "",
       "chain response is for a different account"},
      {account_reply("Alice", key_authority({test::kKeyA})), "", "not a valid account name",
       "Alice"},
      {no_owner, "", "account has no owner permission"},
  };
  for (const Case& c : cases) {
    const auto report = enroll(c.reply, c.account);
    if (!c.error.empty()) {
      ASSERT_FALSE(report.ok()) << c.reply.dump();
      EXPECT_EQ(report.error(), c.error);
      continue;
    }
    ASSERT_TRUE(report.ok()) << report.error();
    EXPECT_FALSE(report->enrolled);
    EXPECT_FALSE(report->command);
    EXPECT_EQ(report->note, c.note) << c.reply.dump();
  }
}

TEST(Enrolment, ListsAtMost64CleanedKeyTexts) {
  std::vector<std::string> keys(70, test::kKeyB);
  // The escape ends at the `t`, which is no hex digit, so this is one control character between
  // `bad` and `text`.
  keys[0] = std::string("bad\x01text") + std::string(200, 'x');
  json reply = account_reply("alice", key_authority(keys));
  reply["permissions"][0]["required_auth"]["keys"][1].erase("key");
  const auto report = enroll(reply);
  ASSERT_TRUE(report.ok());
  ASSERT_EQ(report->owner_keys.size(), 64u);
  // The control character is dropped and the text cut to 160 characters: 7 for `badtext` and 153
  // of the filler.
  EXPECT_EQ(report->owner_keys[0], "badtext" + std::string(153, 'x'));
  // An entry without a key keeps its place in the list as a question mark.
  EXPECT_EQ(report->owner_keys[1], "?");
  EXPECT_EQ(report->owner_keys[2], test::kKeyB);
}

TEST(Enrolment, RefusalCarriesKeysAndNote) {
  // Only keys and note are passed in; the command stays unset and enrolled stays false.
  const EnrollReport report = make_enroll_refusal({"a", "b"}, "why");
  EXPECT_EQ(report.owner_keys, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(report.note, "why");
  EXPECT_FALSE(report.command);
  EXPECT_FALSE(report.enrolled);
}

}  // namespace
}  // namespace fv
