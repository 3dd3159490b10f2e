#include "src/antelope/account_read.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <random>

#include "tests/support/loopback_http_server.h"
#include "tests/support/silent_listener.h"

namespace fv {
namespace {

using test::LoopbackHttpServer;
using test::ScriptedReply;

constexpr const char* kGetAccount = "/v1/chain/get_account";
const HttpAgent kAgent{3000, 10000};

const std::string kGoodReply =
    R"({"account_name":"alice","permissions":[{"perm_name":"owner","parent":"",)"
    R"("required_auth":{"threshold":1,"keys":[],"accounts":[],"waits":[]}}]})";

// Endpoints "{base}/a", "{base}/b", ... on one loopback server, each with its own script.
class AccountReadTest : public ::testing::Test {
 protected:
  std::string endpoint(const std::string& name) const { return server.base_url() + "/" + name; }
  std::string path(const std::string& name) const { return "/" + name + kGetAccount; }
  void script(const std::string& name, ScriptedReply reply) { server.set_reply(path(name), reply); }

  LoopbackHttpServer server;
};

std::string describe(const AccountRead& read) {
  if (const auto* f = std::get_if<AccountFound>(&read)) return "found at " + f->endpoint;
  if (const auto* t = std::get_if<AccountTooLarge>(&read)) return "too large at " + t->endpoint;
  if (std::holds_alternative<AccountNotFound>(read)) return "not found";
  return "unreachable: " + std::get<AccountUnreachable>(read).message;
}

// A reply of more than 600 KiB that is JSON throughout.
std::string padded_reply(char pad) {
  return R"({"account_name":"alice","pad":")" + std::string(600 * 1024, pad) + "\"}";
}

TEST_F(AccountReadTest, PostsTheNameAsJsonToGetAccount) {
  script("a", {200, kGoodReply});
  const AccountRead read = read_account(kAgent, {endpoint("a")}, 0, "alice");
  const auto* found = std::get_if<AccountFound>(&read);
  ASSERT_NE(found, nullptr) << describe(read);
  EXPECT_EQ(found->endpoint, endpoint("a"));
  EXPECT_EQ(found->reply, nlohmann::json::parse(kGoodReply));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, path("a"));
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(nlohmann::json::parse(requests[0].body), nlohmann::json({{"account_name", "alice"}}));
}

TEST_F(AccountReadTest, FailoverStartsAtTheOffsetAndWraps) {
  for (const char* name : {"a", "b", "c"}) script(name, {500, "{}"});
  const EndpointList endpoints = {endpoint("a"), endpoint("b"), endpoint("c")};
  const struct {
    std::uint64_t start;
    std::vector<std::string> order;
  } cases[] = {
      {0, {"a", "b", "c"}},
      {1, {"b", "c", "a"}},
      {4, {"b", "c", "a"}},
      {5, {"c", "a", "b"}},
      {std::numeric_limits<std::uint64_t>::max(), {"a", "b", "c"}},  // 2^64-1 is 0 mod 3
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    const std::size_t before = server.total_requests();
    const AccountRead read = read_account(kAgent, endpoints, c.start, "alice");
    std::vector<std::string> expected;
    for (const auto& name : c.order) expected.push_back(path(name));
    const auto paths = server.request_paths();
    EXPECT_EQ(
        std::vector<std::string>(paths.begin() + static_cast<std::ptrdiff_t>(before), paths.end()),
        expected);
    EXPECT_EQ(describe(read), "unreachable: " + endpoint(c.order.back()) + ": HTTP 500");
  }
}

TEST_F(AccountReadTest, FirstParsedReplyEndsTheRead) {
  script("a", {503, "busy"});
  script("b", {200, kGoodReply});
  script("c", {200, kGoodReply});
  const AccountRead read =
      read_account(kAgent, {endpoint("a"), endpoint("b"), endpoint("c")}, 0, "alice");
  EXPECT_EQ(describe(read), "found at " + endpoint("b"));
  EXPECT_EQ(server.request_count(path("c")), 0u);
}

TEST_F(AccountReadTest, NotFoundNeedsVotesFromHalfTheEndpoints) {
  const std::string closed = test::unused_loopback_url();
  script("unknown", {500, R"({"error":{"what":"UnKnown KEY in account lookup"}})"});
  script("UNKNOWN", {500, "ERROR: UNKNOWN KEY"});
  script("missing", {400, "account bob Does Not Exist"});
  script("query", {404, R"({"error":{"name":"account_query_exception"}})"});
  script("plain500", {500, R"({"error":"database is busy"})"});
  script("badutf8", {500, "unknown key \xff\xfe"});
  script("late", {500, std::string(16 * 1024, ' ') + "unknown key"});
  script("good", {200, kGoodReply});

  const struct {
    std::vector<std::string> endpoints;  // "closed" is a port nobody listens on
    std::string expected;
  } cases[] = {
      {{"unknown", "UNKNOWN", "closed"}, "not found"},
      {{"unknown", "closed", "closed"}, "unreachable: closed"},
      {{"missing", "closed"}, "not found"},
      {{"closed", "query"}, "not found"},
      {{"query"}, "not found"},
      {{"plain500", "plain500"}, "unreachable: " + endpoint("plain500") + ": HTTP 500"},
      {{"unknown", "good"}, "found at " + endpoint("good")},
      {{"unknown", "UNKNOWN", "good"}, "found at " + endpoint("good")},
      {{"badutf8"}, "unreachable: " + endpoint("badutf8") + ": HTTP 500"},
      {{"late"}, "unreachable: " + endpoint("late") + ": HTTP 500"},
      {{"unknown", "plain500", "plain500", "plain500"},
       "unreachable: " + endpoint("plain500") + ": HTTP 500"},
      {{"unknown", "plain500", "query", "plain500"}, "not found"},
      {{"unknown", "unknown", "closed", "closed"}, "not found"},  // each try votes once
  };
  for (const auto& c : cases) {
    // Each closed entry gets its own path, so the message shows which one was tried last.
    EndpointList endpoints;
    for (const auto& name : c.endpoints) {
      endpoints.push_back(name == "closed" ? closed + "/" + std::to_string(endpoints.size())
                                           : endpoint(name));
    }
    const AccountRead read = read_account(kAgent, endpoints, 0, "bob");
    const std::string got = describe(read);
    if (c.expected == "unreachable: closed") {
      // Transport failures carry the endpoint and at most 90 characters of the client's text.
      const std::string head = "unreachable: " + endpoints.back() + ": ";
      ASSERT_TRUE(got.starts_with(head)) << got;
      EXPECT_GT(got.size(), head.size());
      EXPECT_LE(got.size(), head.size() + 90);
    } else {
      EXPECT_EQ(got, c.expected);
    }
  }
}

// A body cut at the 512 KiB cap is never read as the reply. When it is JSON as far as it goes, the
// endpoint answered with more than can be checked; otherwise it is as broken as a short one.
// Either way a later endpoint with a reply that parses is still asked.
TEST_F(AccountReadTest, BadSuccessBodiesFailOverToTheNextEndpoint) {
  std::string split_char = R"({"account_name":"alice","pad":")";
  while (split_char.size() < 600 * 1024) split_char += "\xc3\xa9";  // a cut at 512 KiB splits one
  const std::string too_large = "too large at " + endpoint("bad");
  const auto unreachable = [&](const std::string& message) {
    return "unreachable: " + endpoint("bad") + ": " + message;
  };
  const struct {
    ScriptedReply reply;
    std::string alone;
  } cases[] = {
      {{200, "<html>not json</html>"}, unreachable("malformed JSON")},
      {{200, ""}, unreachable("malformed JSON")},
      {{200, R"({"a":1} trailing)"}, unreachable("malformed JSON")},
      {{200, "1e999"}, unreachable("malformed JSON")},
      {{200, "{\"a\":\"\xff\"}"}, unreachable("unreadable body")},
      {{200, "\xc3\x28"}, unreachable("unreadable body")},
      {{200, std::string(100000, '[') + std::string(100000, ']')}, unreachable("malformed JSON")},
      {ScriptedReply::broken_body(200, kGoodReply), unreachable("unreadable body")},
      // Cut at the cap.
      {{200, padded_reply('x')}, too_large},
      {{200, R"({"account_name":"alice"})" + std::string(600 * 1024, ' ')},
       too_large},                     // parses whole, but was cut
      {{200, split_char}, too_large},  // the cut splits a character
      {{200, "<html>" + std::string(600 * 1024, 'x')}, unreachable("malformed JSON")},
      {{200, R"({"a":1} )" + std::string(600 * 1024, 'x')}, unreachable("malformed JSON")},
      {{200, "{\"a\":\"\xff" + std::string(600 * 1024, 'x')}, unreachable("unreadable body")},
      {{200, std::string(600 * 1024, '[')}, unreachable("malformed JSON")},  // too deep
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body.substr(0, 40));
    script("bad", c.reply);
    script("good", {200, kGoodReply});
    EXPECT_EQ(describe(read_account(kAgent, {endpoint("bad"), endpoint("good")}, 0, "alice")),
              "found at " + endpoint("good"));
    EXPECT_EQ(describe(read_account(kAgent, {endpoint("good"), endpoint("bad")}, 1, "alice")),
              "found at " + endpoint("good"));
    EXPECT_EQ(describe(read_account(kAgent, {endpoint("bad")}, 0, "alice")), c.alone);
  }
}

// A cut body is too large only when it is the start of this account's reply: an object whose
// "account_name", read before the cut, is the account. Anything else proves nothing about the
// account and is as broken as a short body, beside an endpoint that fails too.
TEST_F(AccountReadTest, ACutBodyIsTooLargeOnlyWhenItIsTheAccountsReply) {
  const std::string pad(600 * 1024, 'x');
  const std::string malformed = "unreachable: " + endpoint("busy") + ": HTTP 503";
  const struct {
    std::string body;
    std::string expected;
  } cases[] = {
      {R"({"account_name":"alice","pad":")" + pad, "too large at " + endpoint("cut")},
      {R"({"head_block_num":1,"account_name":"alice","permissions":[{"pad":")" + pad,
       "too large at " + endpoint("cut")},
      {std::string(600 * 1024, ' '), malformed},
      {"\"" + std::string(600 * 1024, 'a'), malformed},
      {R"({"pad":")" + pad, malformed},
      {R"({"account_name":"bob","pad":")" + pad, malformed},
      {R"({"account_name":"alicex","pad":")" + pad, malformed},
      {R"({"account_name":1,"pad":")" + pad, malformed},
      {R"({"account_name":["alice"],"pad":")" + pad, malformed},
      {R"({"x":{"account_name":"alice"},"pad":")" + pad, malformed},
      {R"([{"account_name":"alice","pad":")" + pad, malformed},
      {R"({"account_name":"alice","account_name":"bob","pad":")" + pad, malformed},
      {R"({"account_name":"ali)" + pad, malformed},
  };
  script("busy", {503, "busy"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    script("cut", {200, c.body});
    EXPECT_EQ(describe(read_account(kAgent, {endpoint("cut"), endpoint("busy")}, 0, "alice")),
              c.expected);
    if (c.expected == malformed) {
      EXPECT_EQ(describe(read_account(kAgent, {endpoint("cut")}, 0, "alice")),
                "unreachable: " + endpoint("cut") + ": malformed JSON");
    }
  }
}

std::string outcome_name(EndpointOutcome outcome) {
  switch (outcome) {
    case EndpointOutcome::Answered:
      return "answered";
    case EndpointOutcome::NotFound:
      return "not found";
    case EndpointOutcome::TooLarge:
      return "too large";
    case EndpointOutcome::Stale:
      return "stale";
    case EndpointOutcome::Failed:
      return "failed";
  }
  return "?";
}

// "{index} {outcome}" for each endpoint tried, in order.
std::vector<std::string> tries_of(const AccountReadReport& report) {
  std::vector<std::string> tries;
  for (const EndpointTry& attempt : report.tries) {
    tries.push_back(std::to_string(attempt.index) + " " + outcome_name(attempt.outcome));
  }
  return tries;
}

// The watcher's read asks the endpoints in its own order and says what each one did, so that it
// can put those that served badly behind the others.
TEST_F(AccountReadTest, TheOrderedReadSaysWhatEachEndpointDid) {
  const std::string closed = test::unused_loopback_url();
  script("busy", {503, "busy"});
  script("unknown", {500, "unknown key"});
  script("big", {200, padded_reply('x')});
  script("good", {200, kGoodReply});
  script("garbage", {200, "<html>"});
  const EndpointList endpoints = {endpoint("busy"), endpoint("unknown"), endpoint("big"),
                                  endpoint("good"), endpoint("garbage"), closed};
  const struct {
    std::vector<std::size_t> order;
    std::string read;
    std::vector<std::string> tries;
  } cases[] = {
      {{5, 0, 1, 2, 4, 3},
       "found at " + endpoint("good"),
       {"5 failed", "0 failed", "1 not found", "2 too large", "4 failed", "3 answered"}},
      {{3, 0}, "found at " + endpoint("good"), {"3 answered"}},
      {{2, 1, 0}, "too large at " + endpoint("big"), {"2 too large", "1 not found", "0 failed"}},
      {{1, 0}, "not found", {"1 not found", "0 failed"}},
      {{4, 0}, "unreachable: " + endpoint("busy") + ": HTTP 503", {"4 failed", "0 failed"}},
      {{}, "unreachable: no endpoints configured", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.read);
    const std::size_t before = server.total_requests();
    const AccountReadReport report =
        read_account_in_order(kAgent, endpoints, ReadPlan{c.order, 0}, "alice");
    EXPECT_EQ(describe(report.read), c.read);
    EXPECT_EQ(tries_of(report), c.tries);
    // The closed endpoint gets no request of the server's.
    const bool closed_tried = !c.order.empty() && c.order.front() == 5;
    EXPECT_EQ(server.total_requests() - before, c.tries.size() - (closed_tried ? 1 : 0));
  }
  // Every endpoint's own time: at least what it held its answer for.
  script("slow", ScriptedReply::slow(std::chrono::milliseconds(300), 200, kGoodReply));
  const AccountReadReport slow = read_account_in_order(kAgent, {endpoint("busy"), endpoint("slow")},
                                                       ReadPlan{{0, 1}, 0}, "alice");
  ASSERT_EQ(slow.tries.size(), 2u);
  EXPECT_EQ(describe(slow.read), "found at " + endpoint("slow"));
  EXPECT_GE(slow.tries[1].took, std::chrono::milliseconds(300));
}

// A reply of `alice` at `head` as its "head_block_num".
std::string reply_at(const nlohmann::json& head) {
  nlohmann::json reply = nlohmann::json::parse(kGoodReply);
  reply["head_block_num"] = head;
  reply["head_block_time"] = "2026-01-01T00:00:00.000";
  return reply.dump();
}

// A reply from a head block below the one at which the account was already read comes from a
// node behind the chain: the next endpoint is asked, and when none gives a current reply the
// read is unreachable and names the endpoint behind and its head block. A reply without a head
// block, or with one that is not a whole number, is taken as before.
TEST_F(AccountReadTest, AReplyFromBehindTheChainIsNeverTheResult) {
  script("old", {200, reply_at(90)});
  script("same", {200, reply_at(95)});
  script("new", {200, reply_at(100)});
  script("headless", {200, kGoodReply});
  script("text", {200, reply_at("100")});
  script("negative", {200, reply_at(-1)});
  script("fraction", {200, reply_at(99.5)});
  script("busy", {503, "busy"});
  script("unknown", {500, "unknown key"});
  script("big", {200, R"({"head_block_num":1,"account_name":"alice","pad":")" +
                          std::string(600 * 1024, 'x')});
  const std::string behind = "unreachable: " + endpoint("old") +
                             ": stale reply at head block 90, behind block 95 " + "already read";
  const struct {
    std::vector<std::string> endpoints;
    std::uint64_t min_head_block;
    std::string read;
    std::vector<std::string> tries;
  } cases[] = {
      {{"old", "new"}, 95, "found at " + endpoint("new"), {"0 stale", "1 answered"}},
      {{"old"}, 95, behind, {"0 stale"}},
      {{"old"}, 90, "found at " + endpoint("old"), {"0 answered"}},
      {{"old"}, 0, "found at " + endpoint("old"), {"0 answered"}},
      {{"same"}, 95, "found at " + endpoint("same"), {"0 answered"}},
      {{"headless"}, 95, "found at " + endpoint("headless"), {"0 answered"}},
      {{"text"}, 95, "found at " + endpoint("text"), {"0 answered"}},
      {{"negative"}, 95, "found at " + endpoint("negative"), {"0 answered"}},
      {{"fraction"}, 95, "found at " + endpoint("fraction"), {"0 answered"}},
      // The reason names the endpoint behind the chain, whatever failed after it.
      {{"old", "busy"}, 95, behind, {"0 stale", "1 failed"}},
      {{"busy", "old"}, 95, behind, {"0 failed", "1 stale"}},
      // An old reply shows that the account exists: it outweighs a not-found vote.
      {{"unknown", "old"}, 95, behind, {"0 not found", "1 stale"}},
      // A reply too large to check is judged as before.
      {{"old", "big"}, 95, "too large at " + endpoint("big"), {"0 stale", "1 too large"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoints.front() + " at " + std::to_string(c.min_head_block));
    EndpointList endpoints;
    ReadPlan plan{{}, c.min_head_block};
    for (const auto& name : c.endpoints) {
      plan.order.push_back(endpoints.size());
      endpoints.push_back(endpoint(name));
    }
    const AccountReadReport report = read_account_in_order(kAgent, endpoints, plan, "alice");
    EXPECT_EQ(describe(report.read), c.read);
    EXPECT_EQ(tries_of(report), c.tries);
    if (const auto* unreachable = std::get_if<AccountUnreachable>(&report.read)) {
      EXPECT_FALSE(unreachable->no_response);
    }
  }
  EXPECT_EQ(reply_head_block(nlohmann::json::parse(reply_at(100))), 100u);
  EXPECT_EQ(reply_head_block(nlohmann::json::parse(kGoodReply)), std::nullopt);
  EXPECT_EQ(reply_head_block(nlohmann::json::array()), std::nullopt);
}

// A reply too large to check is an answer: the account exists. It outweighs not-found votes and
// failures, and the first endpoint that gave one is named.
TEST_F(AccountReadTest, AReplyTooLargeOutweighsEverythingButAReplyThatParses) {
  const std::string closed = test::unused_loopback_url();
  script("big", {200, padded_reply('x')});
  script("big2", {200, padded_reply('y')});
  script("unknown", {500, "unknown key"});
  script("plain500", {500, "busy"});
  script("good", {200, kGoodReply});
  const struct {
    std::vector<std::string> endpoints;
    std::string expected;
  } cases[] = {
      {{"big"}, "too large at " + endpoint("big")},
      {{"unknown", "big", "unknown"}, "too large at " + endpoint("big")},
      {{"plain500", "big"}, "too large at " + endpoint("big")},
      {{"closed", "big"}, "too large at " + endpoint("big")},
      {{"big2", "big"}, "too large at " + endpoint("big2")},
      {{"big", "unknown", "good"}, "found at " + endpoint("good")},
  };
  for (const auto& c : cases) {
    EndpointList endpoints;
    for (const auto& name : c.endpoints) {
      endpoints.push_back(name == "closed" ? closed : endpoint(name));
    }
    EXPECT_EQ(describe(read_account(kAgent, endpoints, 0, "alice")), c.expected);
  }
}

// Whether any endpoint responded at all: only when none did, not even with an error, is the
// chain likely down for every account alike.
TEST_F(AccountReadTest, AnUnreachableReadSaysWhetherAnyEndpointResponded) {
  const HttpAgent quick{1000, 1500};
  const std::string closed = test::unused_loopback_url();
  const test::SilentListener silent(16);
  ASSERT_FALSE(silent.url().empty()) << "cannot listen on the loopback address";
  script("plain500", {500, "busy"});
  script("gone", ScriptedReply::no_reply());
  script("broken200", ScriptedReply::broken_body(200, kGoodReply));
  script("broken500", ScriptedReply::broken_body(500, std::string(200, 'x')));
  script("garbage", {200, "<html>not json</html>"});
  const struct {
    std::vector<std::string> endpoints;
    bool no_response;
  } cases[] = {
      {{"closed"}, true},
      {{"silent"}, true},
      {{"gone", "closed", "silent"}, true},
      {{"broken200", "broken500"}, true},
      {{"closed", "plain500"}, false},
      {{"plain500", "silent"}, false},
      {{"garbage", "closed"}, false},
      {{}, false},  // nothing was tried: "no endpoints configured"
  };
  for (const auto& c : cases) {
    EndpointList endpoints;
    for (const auto& name : c.endpoints) {
      endpoints.push_back(name == "closed"   ? closed
                          : name == "silent" ? silent.url()
                                             : endpoint(name));
    }
    SCOPED_TRACE(endpoints.empty() ? "none" : endpoints.front());
    const AccountRead read = read_account(quick, endpoints, 0, "alice");
    const auto* unreachable = std::get_if<AccountUnreachable>(&read);
    ASSERT_NE(unreachable, nullptr) << describe(read);
    EXPECT_EQ(unreachable->no_response, c.no_response) << unreachable->message;
  }
}

TEST_F(AccountReadTest, ABodyOfExactlyTheCapIsRead) {
  std::string body = R"({"pad":")";
  body += std::string(512 * 1024 - body.size() - 2, 'x') + "\"}";
  ASSERT_EQ(body.size(), 512u * 1024);
  script("a", {200, body});
  EXPECT_EQ(describe(read_account(kAgent, {endpoint("a")}, 0, "alice")),
            "found at " + endpoint("a"));
}

TEST_F(AccountReadTest, RedirectsAreFollowedUpToFive) {
  script("a", ScriptedReply::redirect(307, path("b")));
  script("b", {200, kGoodReply});
  EXPECT_EQ(describe(read_account(kAgent, {endpoint("a")}, 0, "alice")),
            "found at " + endpoint("a"));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].body, requests[0].body);

  // Five hops r1 -> ... -> r5 -> end are allowed, six are not.
  for (int i = 1; i <= 6; ++i) {
    script("r" + std::to_string(i),
           ScriptedReply::redirect(302, path("r" + std::to_string(i + 1))));
  }
  script("r6", ScriptedReply::redirect(302, path("end")));
  script("end", {200, kGoodReply});
  EXPECT_EQ(describe(read_account(kAgent, {endpoint("r2")}, 0, "alice")),
            "found at " + endpoint("r2"));
  const std::string too_many = describe(read_account(kAgent, {endpoint("r1")}, 0, "alice"));
  EXPECT_TRUE(too_many.starts_with("unreachable: " + endpoint("r1") + ": ")) << too_many;
  EXPECT_NE(too_many.find("redirect"), std::string::npos) << too_many;
}

TEST_F(AccountReadTest, AConnectionClosedWithoutReplyIsATransportFailure) {
  script("a", ScriptedReply::no_reply());
  const std::string got = describe(read_account(kAgent, {endpoint("a")}, 0, "alice"));
  EXPECT_TRUE(got.starts_with("unreachable: " + endpoint("a") + ": ")) << got;
  EXPECT_NE(got, "unreachable: " + endpoint("a") + ": unreadable body");
}

TEST_F(AccountReadTest, AnInterimReplyAloneIsATransportFailure) {
  script("a", ScriptedReply::interim_then_close());
  const std::string got = describe(read_account(kAgent, {endpoint("a")}, 0, "alice"));
  EXPECT_TRUE(got.starts_with("unreachable: " + endpoint("a") + ": ")) << got;
  EXPECT_NE(got, "unreachable: " + endpoint("a") + ": unreadable body");
}

TEST_F(AccountReadTest, NoEndpointsMeansNoRequest) {
  EXPECT_EQ(describe(read_account(kAgent, {}, 7, "alice")), "unreachable: no endpoints configured");
  EXPECT_EQ(server.total_requests(), 0u);
}

TEST_F(AccountReadTest, ReplyChangesBetweenReadsAreSeen) {
  server.set_replies(path("a"), {{500, "unknown key"}, {200, kGoodReply}});
  EXPECT_EQ(describe(read_account(kAgent, {endpoint("a")}, 0, "alice")), "not found");
  EXPECT_EQ(describe(read_account(kAgent, {endpoint("a")}, 0, "alice")),
            "found at " + endpoint("a"));
  EXPECT_EQ(describe(read_account(kAgent, {endpoint("a")}, 0, "alice")),
            "found at " + endpoint("a"));
  EXPECT_EQ(server.request_count(path("a")), 3u);
}

// Whatever an endpoint sends, the read ends in one of its three results.
TEST_F(AccountReadTest, ArbitraryBodiesNeverBreakTheRead) {
  std::mt19937 rng(11);
  const int statuses[] = {200, 201, 204, 400, 404, 500};
  const std::string pieces[] = {
      "{", "}",    "[",  "]", "\"",           ":", ",", "unknown key", "\xff", "\xc3",
      "1", "null", "\\", " ", "\xe2\x82\xac", "a"};
  for (int round = 0; round < 60; ++round) {
    std::string body;
    const int parts = static_cast<int>(rng() % 40);
    for (int i = 0; i < parts; ++i) body += pieces[rng() % std::size(pieces)];
    script("x", {statuses[rng() % std::size(statuses)], body});
    const AccountRead read = read_account(kAgent, {endpoint("x")}, rng(), "alice");
    EXPECT_LE(read.index(), 3u);
  }
}

}  // namespace
}  // namespace fv
