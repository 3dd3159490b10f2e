#include <gtest/gtest.h>

#include <cstdlib>

#include "src/antelope/account_read.h"

namespace fv {
namespace {

TEST(RpcEndpoints, BuiltInListsAreHttpsWithoutTrailingSlash) {
  const EndpointList mainnet = builtin_rpc_endpoints(Network::Mainnet);
  const EndpointList testnet = builtin_rpc_endpoints(Network::Testnet);
  EXPECT_EQ(mainnet.size(), 3u);
  EXPECT_EQ(testnet.size(), 2u);
  for (const EndpointList* list : {&mainnet, &testnet}) {
    for (const std::string& e : *list) {
      EXPECT_TRUE(e.starts_with("https://")) << e;
      EXPECT_FALSE(e.ends_with("/")) << e;
    }
  }
}

TEST(RpcEndpoints, ParsesTheVariable) {
  const EndpointList mainnet = builtin_rpc_endpoints(Network::Mainnet);
  const EndpointList testnet = builtin_rpc_endpoints(Network::Testnet);
  const struct {
    std::optional<std::string_view> value;
    Network network;
    EndpointList expected;
  } cases[] = {
      {" https://rpc.example.com/ ,http://127.0.0.1:8888//,ftp://x,, http://localhost:9000",
       Network::Mainnet,
       {"https://rpc.example.com", "http://127.0.0.1:8888", "http://localhost:9000"}},
      {std::nullopt, Network::Mainnet, mainnet},
      {std::nullopt, Network::Testnet, testnet},
      {"", Network::Testnet, testnet},
      {" \t\n ", Network::Mainnet, mainnet},
      {"http://example.com,ftp://x", Network::Mainnet, {}},
      {",,, ,", Network::Mainnet, {}},
      {"HTTPS://rpc.example.com,Http://localhost", Network::Mainnet, {}},
      {"https://a,https://a", Network::Mainnet, {"https://a", "https://a"}},
      {"https://a///, http://127.0.0.1/path/",
       Network::Mainnet,
       {"https://a", "http://127.0.0.1/path"}},
      {"\thttps://a\r\n", Network::Mainnet, {"https://a"}},
      {"https://", Network::Mainnet, {}},
      {"http://localhost", Network::Mainnet, {"http://localhost"}},
      // Plain HTTP only to the loopback host itself.
      {"http://localhost.example.com,http://127.0.0.1.example.com,http://127.0.0.1:80@example.com,"
       "http://localhost@example.com",
       Network::Mainnet,
       {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_rpc_endpoints(c.value, c.network), c.expected) << c.value.value_or("<unset>");
  }
}

// Restores FERROVANTIS_RPC after each test.
class RpcVariable : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* v = std::getenv("FERROVANTIS_RPC")) saved_ = v;
  }
  void TearDown() override {
    if (saved_) {
      setenv("FERROVANTIS_RPC", saved_->c_str(), 1);
    } else {
      unsetenv("FERROVANTIS_RPC");
    }
  }
  std::optional<std::string> saved_;
};

TEST_F(RpcVariable, ResolveReadsTheEnvironment) {
  unsetenv("FERROVANTIS_RPC");
  EXPECT_EQ(resolve_rpc_endpoints(Network::Testnet), builtin_rpc_endpoints(Network::Testnet));
  setenv("FERROVANTIS_RPC", "   ", 1);
  EXPECT_EQ(resolve_rpc_endpoints(Network::Mainnet), builtin_rpc_endpoints(Network::Mainnet));
  setenv("FERROVANTIS_RPC", "\xff\xfe", 1);
  EXPECT_EQ(resolve_rpc_endpoints(Network::Mainnet), builtin_rpc_endpoints(Network::Mainnet));
  setenv("FERROVANTIS_RPC", "http://127.0.0.1:1/ , https://b", 1);
  EXPECT_EQ(resolve_rpc_endpoints(Network::Testnet),
            (EndpointList{"http://127.0.0.1:1", "https://b"}));

  setenv("FERROVANTIS_RPC", "http://example.com", 1);
  const EndpointList none = resolve_rpc_endpoints(Network::Mainnet);
  EXPECT_TRUE(none.empty());
  const AccountRead read = read_account(build_chain_agent(), none, 0, "alice");
  ASSERT_TRUE(std::holds_alternative<AccountUnreachable>(read));
  EXPECT_EQ(std::get<AccountUnreachable>(read).message, "no endpoints configured");
}

TEST(ChainAgent, SixSecondsToConnectTwelveInAll) {
  const HttpAgent agent = build_chain_agent();
  EXPECT_EQ(agent.connect_timeout_ms, 6000);
  EXPECT_EQ(agent.total_timeout_ms, 12000);
}

}  // namespace
}  // namespace fv
