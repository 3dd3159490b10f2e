#include "src/antelope/http_agent.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/loopback_http_server.h"

namespace fv {
namespace {

using test::LoopbackHttpServer;
using test::ScriptedReply;

const HttpAgent kAgent{3000, 10000};

const HttpResponse& response_of(const HttpResult& result) {
  static const HttpResponse none{-1, "<transport error>", false, false};
  if (const auto* r = std::get_if<HttpResponse>(&result)) return *r;
  ADD_FAILURE() << std::get<HttpTransportError>(result).description;
  return none;
}

TEST(HttpAgent, BodiesAreCutAtTheCapOfTheirStatusClass) {
  LoopbackHttpServer server;
  const HttpBodyCaps caps{10, 4};
  const struct {
    ScriptedReply reply;
    long status;
    std::string body;
    bool complete;
  } cases[] = {
      {{200, "0123456789"}, 200, "0123456789", true},
      {{200, "0123456789A"}, 200, "0123456789", false},
      {{200, std::string(300000, 'z')}, 200, std::string(10, 'z'), false},
      {{404, "abcd"}, 404, "abcd", true},
      {{500, "abcdefgh"}, 500, "abcd", false},
      {{204, ""}, 204, "", true},
  };
  for (const auto& c : cases) {
    server.set_reply("/x", c.reply);
    for (const HttpResult& result :
         {http_get(kAgent, server.base_url() + "/x", caps),
          http_post_json(kAgent, server.base_url() + "/x", "{}", caps)}) {
      const HttpResponse& r = response_of(result);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(r.body_complete, c.complete);
      EXPECT_FALSE(r.body_failed);
    }
  }
  const auto requests = server.requests();
  EXPECT_EQ(requests.front().method, "GET");
  EXPECT_EQ(requests.back().method, "POST");
  EXPECT_EQ(requests.back().body, "{}");
  EXPECT_EQ(requests.back().headers.at("content-type"), "application/json");
}

TEST(HttpAgent, ARedirectBodyDoesNotLeakIntoTheFinalOne) {
  LoopbackHttpServer server;
  server.set_reply("/from", ScriptedReply::redirect(302, "/to", "redirect body"));
  server.set_reply("/to", {200, "final"});
  const HttpResult result = http_get(kAgent, server.base_url() + "/from", {});
  const HttpResponse& r = response_of(result);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "final");
}

TEST(HttpAgent, ABodyThatBreaksOffIsAFailedRead) {
  LoopbackHttpServer server;
  server.set_reply("/x", ScriptedReply::broken_body(200, std::string(1000, 'a')));
  const HttpResult result = http_get(kAgent, server.base_url() + "/x", {});
  const HttpResponse& r = response_of(result);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body_failed);
  EXPECT_FALSE(r.body_complete);
}

TEST(HttpAgent, NoResponseIsATransportError) {
  const std::string closed = test::unused_loopback_url();
  const HttpResult result = http_get(kAgent, closed + "/x", {});
  ASSERT_TRUE(std::holds_alternative<HttpTransportError>(result));
  EXPECT_FALSE(std::get<HttpTransportError>(result).description.empty());

  LoopbackHttpServer server;
  server.set_reply("/loop", ScriptedReply::redirect(301, "/loop"));
  const HttpResult loop = http_get(kAgent, server.base_url() + "/loop", {});
  ASSERT_TRUE(std::holds_alternative<HttpTransportError>(loop));
  EXPECT_EQ(server.request_count("/loop"), 6u);  // the first request and five redirects

  const HttpResult other_scheme = http_get(kAgent, "ftp://127.0.0.1/x", {});
  EXPECT_TRUE(std::holds_alternative<HttpTransportError>(other_scheme));
}

TEST(LoopbackServer, CountsPerEndpointAndWaitsForRequests) {
  LoopbackHttpServer server;
  server.set_replies("/a/info", {{500, "first"}, {200, "second"}});
  EXPECT_FALSE(server.wait_for_requests("/a/info", 1, std::chrono::milliseconds(1)));

  std::thread client([&] {
    for (const char* path : {"/a/info", "/a/info", "/a/info", "/a/other", "/b/info"}) {
      (void)http_get(kAgent, server.base_url() + path + "?q=1", {});
    }
  });
  EXPECT_TRUE(server.wait_for_requests("/b/info", 1));
  client.join();

  EXPECT_EQ(server.request_count("/a/info"), 3u);
  EXPECT_EQ(server.request_count_under("/a/"), 4u);
  EXPECT_EQ(server.request_count_under("/b/"), 1u);
  EXPECT_EQ(server.total_requests(), 5u);

  const HttpResult last = http_get(kAgent, server.base_url() + "/a/info", {});
  EXPECT_EQ(response_of(last).body, "second");  // the last scripted reply stays
  const HttpResult unscripted = http_get(kAgent, server.base_url() + "/nothing", {});
  EXPECT_EQ(response_of(unscripted).status, 404);
}

TEST(HttpAgent, ManyThreadsAtOnce) {
  LoopbackHttpServer server;
  server.set_reply("/x", {200, "ok"});
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 4; ++j) {
        const HttpResult r = http_get(kAgent, server.base_url() + "/x", {});
        if (const auto* resp = std::get_if<HttpResponse>(&r); resp && resp->body == "ok") ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 32);
}

}  // namespace
}  // namespace fv
