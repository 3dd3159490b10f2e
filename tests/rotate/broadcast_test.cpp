// get_info, the packed rotation transaction and the broadcast rules, against loopback endpoints.
#include <gtest/gtest.h>

#include "src/rotate/execute_rotation.h"
#include "tests/antelope/chain_test_support.h"
#include "tests/rotate/rotate_test_support.h"
#include "tests/support/loopback_http_server.h"

namespace fv {
namespace {

using test::LoopbackHttpServer;
using test::ScriptedReply;

const HttpAgent kAgent{2000, 5000};
constexpr const char* kGetInfo = "/v1/chain/get_info";
constexpr const char* kPush = "/v1/chain/push_transaction";

// One server plays two endpoints told apart by their first path segment, so replies can be
// scripted and requests counted for each. A push to `a` arrives as /a/v1/chain/push_transaction
// and is counted under /a/. googletest makes a new fixture, and so a new server, for each test.
class Endpoints : public ::testing::Test {
 protected:
  EndpointList list() const { return {base("a"), base("b")}; }
  std::string base(const std::string& name) const { return server.base_url() + "/" + name; }
  void reply(const std::string& name, const std::string& path, ScriptedReply r) {
    server.set_reply("/" + name + path, std::move(r));
  }
  std::size_t calls(const std::string& name) const {
    return server.request_count_under("/" + name + "/");
  }
  LoopbackHttpServer server;
};

TEST_F(Endpoints, GetInfoMovesOnUntilAReplyParses) {
  // An empty list has an error of its own, with no endpoint in front of it.
  EXPECT_EQ(fetch_chain_info(kAgent, {}).error(), "no endpoints");

  reply("a", kGetInfo, {500, "{}"});
  reply("b", kGetInfo, {200, R"({"chain_id":"x"})"});
  auto info = fetch_chain_info(kAgent, list());
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ((*info)["chain_id"], "x");

  // Both endpoints fail in different ways, and the error that comes back is the last one's, with
  // its base URL in front.
  reply("a", kGetInfo, {200, "{not json"});
  reply("b", kGetInfo, {503, "busy"});
  EXPECT_EQ(fetch_chain_info(kAgent, list()).error(), base("b") + ": HTTP 503");
  // Status 200 is not enough: a body that breaks off is unreadable even though the scripted text
  // is valid JSON.
  reply("b", kGetInfo, ScriptedReply::broken_body(200, R"({"chain_id":"x"})"));
  EXPECT_EQ(fetch_chain_info(kAgent, list()).error(), base("b") + ": unreadable get_info");
  // Valid JSON, but the 8 characters around the filler take it past the cap.
  reply("b", kGetInfo, {200, "{\"a\":\"" + std::string(kGetInfoBodyCap, 'x') + "\"}"});
  EXPECT_EQ(fetch_chain_info(kAgent, list()).error(), base("b") + ": unreadable get_info");

  const std::string nobody = test::unused_loopback_url();
  const auto unreachable = fetch_chain_info(kAgent, {nobody});
  ASSERT_FALSE(unreachable.ok());
  EXPECT_EQ(unreachable.error().rfind(nobody + ": ", 0), 0u) << unreachable.error();
  // The 2 stands for the colon and space. The cap counts characters, and UTF-8 needs up to four
  // bytes for each, hence the factor.
  EXPECT_LE(unreachable.error().size(), nobody.size() + 2 + kTransportErrorChars * 4);
}

TEST_F(Endpoints, SuccessStopsTheBroadcast) {
  // The status alone decides success, so a body that is not JSON does no harm.
  reply("a", kPush, {202, "not even json"});
  reply("b", kPush, {200, "{}"});
  EXPECT_TRUE(broadcast_transaction(kAgent, list(), "{}").ok());
  EXPECT_EQ(calls("a"), 1u);
  EXPECT_EQ(calls("b"), 0u);
  const auto requests = server.requests();
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, "{}");
}

TEST_F(Endpoints, RejectionStopsUnlessItIsADuplicate) {
  struct Case {
    std::string body;
    std::string outcome;  // empty: counted as sent
  };
  const std::string long_message(400, 'm');
  // The first detail's message is preferred, then `what` when the details are empty or the message
  // is not a string, then a fixed text when the body is not JSON. Control characters are dropped
  // without a replacement, so `line\nbreak` becomes `linebreak`, and long messages are cut to
  // kRejectionChars. A duplicate is recognised in either field, whatever its letter case.
  const Case cases[] = {
      {R"({"error":{"what":"w","details":[{"message":"assertion failure: bad auth"}]}})",
       "chain rejected the rotation (HTTP 500): assertion failure: bad auth"},
      {R"({"error":{"what":"tx declined","details":[]}})",
       "chain rejected the rotation (HTTP 500): tx declined"},
      {R"({"error":{"what":"w","details":[{"message":5}]}})",
       "chain rejected the rotation (HTTP 500): w"},
      {"<html>", "chain rejected the rotation (HTTP 500): chain rejected the transaction"},
      {R"({"error":{"details":[{"message":"line\nbreak\u0007 \u0085end"}]}})",
       "chain rejected the rotation (HTTP 500): linebreak end"},
      {R"({"error":{"details":[{"message":")" + long_message + R"("}]}})",
       "chain rejected the rotation (HTTP 500): " + long_message.substr(0, kRejectionChars)},
      {R"({"error":{"details":[{"message":"DuPlIcAtE transaction 6ea7"}]}})", ""},
      {R"({"error":{"what":"duplicate_trx"}})", ""},
  };
  for (const Case& c : cases) {
    server.clear_replies();
    reply("a", kPush, {500, c.body});
    reply("b", kPush, {200, "{}"});
    // The count is compared with its value before the call, so earlier rounds do not matter.
    const std::size_t b_before = calls("b");
    const auto sent = broadcast_transaction(kAgent, list(), "{}");
    EXPECT_EQ(calls("b"), b_before) << c.body;  // never tried after a decision
    // A duplicate means the chain already has this transaction, so it is reported as sent.
    if (c.outcome.empty()) {
      EXPECT_TRUE(sent.ok()) << c.body;
    } else {
      ASSERT_FALSE(sent.ok()) << c.body;
      EXPECT_EQ(sent.error(), c.outcome);
    }
  }
}

TEST_F(Endpoints, TransportErrorsMoveOnAndTheLastIsReported) {
  EXPECT_EQ(broadcast_transaction(kAgent, {}, "{}").error(),
            "could not reach any endpoint to broadcast — no endpoints");
  const std::string nobody = test::unused_loopback_url();
  reply("b", kPush, {200, "{}"});
  EXPECT_TRUE(broadcast_transaction(kAgent, {nobody, base("b")}, "{}").ok());

  const auto failed = broadcast_transaction(kAgent, {base("b"), nobody}, "{}");
  EXPECT_TRUE(failed.ok());  // the first answered
  server.clear_replies();
  // An endpoint that gives no answer is a transport failure, not a rejection, so the next one is
  // tried and its error is the one reported.
  reply("b", kPush, ScriptedReply::no_reply());
  const auto none = broadcast_transaction(kAgent, {base("b"), nobody}, "{}");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().rfind("could not reach any endpoint to broadcast — " + nobody + ": ", 0),
            0u)
      << none.error();
}

TEST(RotationTransaction, ActiveFirstThenOwnerAsTheReferenceLibraryPacksThem) {
  const PublicKey k1 = test::key_of(KeyKind::K1, test::kK1Point);
  const PublicKey r1 = test::key_of(KeyKind::R1, test::kR1Point);

  RotationPlan plan;
  plan.account = "alice";
  // The two authorities hold different keys, so mixing them up or swapping the actions would
  // change the id.
  plan.owner = Authority{1, {{r1, 1}}, {}, {}};
  plan.active = Authority{1, {{k1, 1}}, {}, {}};
  ChainInfo info;
  info.expiration = 1767225900;
  info.ref_block_num = 0xBEEF;
  info.ref_block_prefix = 0x78563412;
  const auto packed = pack_rotation_transaction(info, plan);
  ASSERT_TRUE(packed.ok());
  // Reference from @wharfkit/antelope (tests/antelope/make_fixtures.mjs).
  EXPECT_EQ(transaction_id(*packed),
            "6ea7d6353275f617457a0088cec6e490ffa91cf293e73348b5acd86ac654b744");

  plan.active.reset();
  const auto owner_only = pack_rotation_transaction(info, plan);
  ASSERT_TRUE(owner_only.ok());
  // The header takes 13 bytes: expiration 4, block number 2, prefix 4, and one each for the net
  // limit, cpu limit and delay while they are zero. Byte 13 counts the context-free actions and
  // byte 14 the actions.
  EXPECT_EQ((*owner_only)[14], 1);  // one action
  // One action is contract 8, action name 8, authorization count 1, actor and permission 16, data
  // length 1 and data 67. The data is three names (24) and an authority of 43: threshold 4, key
  // count 1, key 34, weight 2, and two empty list counts.
  EXPECT_EQ(owner_only->size(), packed->size() - (8 + 8 + 1 + 16 + 1 + 67));

  // Names allow no upper-case letters, so packing fails before any bytes are returned.
  plan.account = "Alice";
  EXPECT_EQ(pack_rotation_transaction(info, plan).error(), "invalid name: Alice");
}

}  // namespace
}  // namespace fv
