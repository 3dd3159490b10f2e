/*
 * Runs fetch_json against a local HTTP server with scripted replies, so the parsed result and the
 * error texts can be checked without an outside network. A test sets the reply first and then
 * calls fetch(), which asks for that same path.
 */
#include <gtest/gtest.h>

#include <string>

#include "src/main/update_check.h"
#include "tests/support/loopback_http_server.h"

namespace fv {
namespace {

using test::LoopbackHttpServer;
using test::ScriptedReply;

class FetchJson : public ::testing::Test {
 protected:
  Result<nlohmann::json, std::string> fetch() {
    return fetch_json(build_update_agent(), server_.base_url() + "/manifest.json");
  }
  LoopbackHttpServer server_;
};

TEST_F(FetchJson, ParsesTheBody) {
  server_.set_reply("/manifest.json", ScriptedReply(200, R"({"ferrovantis":{"version":"0.2"}})"));
  const auto manifest = fetch();
  ASSERT_TRUE(manifest.ok());
  EXPECT_EQ((*manifest)["ferrovantis"]["version"], "0.2");
}

TEST_F(FetchJson, FailuresCarryTheirMessages) {
  server_.set_reply("/manifest.json", ScriptedReply(404, "{}"));
  EXPECT_EQ(fetch().error(), "the network answered 404");

  server_.set_reply("/manifest.json", ScriptedReply(200, "<html>"));
  EXPECT_EQ(fetch().error(), "unreadable response");

  // A quoted string holding a byte that is not valid UTF-8 must fail as well.
  server_.set_reply("/manifest.json", ScriptedReply(200, "\"\xFF\""));
  EXPECT_FALSE(fetch().ok());

  server_.set_reply("/manifest.json", ScriptedReply::no_reply());
  EXPECT_EQ(fetch().error(), "no connection");
}

TEST_F(FetchJson, ABodyOverTwoMebibytesIsRefused) {
  // Spaces after the value are valid JSON, so size alone decides. The first body is two bytes over
  // the limit; the second gives up two spaces for the braces and meets it exactly, which is still
  // accepted.
  const std::string padding(kManifestBodyLimit, ' ');
  server_.set_reply("/manifest.json", ScriptedReply(200, "{}" + padding));
  EXPECT_EQ(fetch().error(), "unreadable response");
  server_.set_reply("/manifest.json", ScriptedReply(200, "{}" + padding.substr(2)));
  EXPECT_TRUE(fetch().ok());
}

}  // namespace
}  // namespace fv
