/*
 * Checks which RPC endpoints are taken from the FERROVANTIS_RPC setting and which are refused.
 * parse_rpc_endpoints and check_rpc_endpoints work on a text passed to them, so their tables need
 * no environment; the RpcVariable fixture covers the calls that read the real variable. An unset
 * or blank value gives the network's built-in list, while a value with no usable entry gives an
 * empty list and no fallback.
 */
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
    // value_or gives the unset rows something to print when they fail.
    EXPECT_EQ(parse_rpc_endpoints(c.value, c.network), c.expected) << c.value.value_or("<unset>");
  }
}

// Each refused entry is kept with the reason, so start-up can tell the operator; the list used
// is the one parse_rpc_endpoints gives.
TEST(RpcEndpoints, RefusedEntriesKeepTheirReason) {
  const struct {
    std::string_view entry;
    std::optional<EndpointRefusal> why;  // none: used
  } cases[] = {
      {"https://rpc.example.net", std::nullopt},
      {"http://127.0.0.1:8888", std::nullopt},
      {"http://localhost", std::nullopt},
      {"rpc.example.net", EndpointRefusal::NoScheme},
      {"localhost:8888", EndpointRefusal::NoScheme},
      {"127.0.0.1:8888", EndpointRefusal::NoScheme},
      {"http://rpc.example.net", EndpointRefusal::PlainHttp},
      {"http://localhost.example.com", EndpointRefusal::PlainHttp},
      {"http://127.0.0.1:80@example.com", EndpointRefusal::PlainHttp},
      {"http://[::1]:8888", EndpointRefusal::PlainHttp},
      {"ftp://rpc.example.net", EndpointRefusal::OtherScheme},
      {"HTTPS://rpc.example.net", EndpointRefusal::OtherScheme},
      {"Http://localhost", EndpointRefusal::OtherScheme},
      {"https://", EndpointRefusal::Malformed},
      {"https:rpc.example.net", EndpointRefusal::Malformed},
      {"http://127.0.0.1:port", EndpointRefusal::Malformed},
  };
  for (const auto& c : cases) {
    const RpcEndpointSetting setting = check_rpc_endpoints(c.entry, Network::Mainnet);
    EXPECT_FALSE(setting.unreadable);
    if (!c.why) {
      // Used entries come back as written, since none of these ends in a slash.
      EXPECT_EQ(setting.endpoints, EndpointList{std::string(c.entry)}) << c.entry;
      EXPECT_TRUE(setting.refused.empty()) << c.entry;
      continue;
    }
    EXPECT_TRUE(setting.endpoints.empty()) << c.entry;
    ASSERT_EQ(setting.refused.size(), 1u) << c.entry;
    std::string entry(c.entry);
    while (entry.ends_with('/')) entry.pop_back();
    EXPECT_EQ(setting.refused[0].entry, entry);
    EXPECT_EQ(setting.refused[0].why, *c.why) << c.entry;
  }

  // Empty pieces are no entries; the order of the refused ones is kept.
  const RpcEndpointSetting mixed =
      check_rpc_endpoints(" https://a/ ,, rpc.b , http://c ", Network::Testnet);
  EXPECT_EQ(mixed.endpoints, EndpointList{"https://a"});
  // Asserted before the list is indexed below.
  ASSERT_EQ(mixed.refused.size(), 2u);
  EXPECT_EQ(mixed.refused[0].entry, "rpc.b");
  EXPECT_EQ(mixed.refused[1].entry, "http://c");
  for (std::optional<std::string_view> unset :
       {std::optional<std::string_view>(), std::optional<std::string_view>(" ")}) {
    const RpcEndpointSetting builtin = check_rpc_endpoints(unset, Network::Testnet);
    EXPECT_EQ(builtin.endpoints, builtin_rpc_endpoints(Network::Testnet));
    EXPECT_TRUE(builtin.refused.empty());
  }
}

// Restores FERROVANTIS_RPC after each test.
class RpcVariable : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string, because the setenv calls of a test may invalidate the pointer that
    // getenv returned.
    if (const char* v = std::getenv("FERROVANTIS_RPC")) saved_ = v;
  }
  void TearDown() override {
    if (saved_) {
      setenv("FERROVANTIS_RPC", saved_->c_str(), 1);
    } else {
      // A variable that was unset before must be removed again, not left behind with the test's
      // last value.
      unsetenv("FERROVANTIS_RPC");
    }
  }
  // Empty when the variable was not set before the test.
  std::optional<std::string> saved_;
};

TEST_F(RpcVariable, ResolveReadsTheEnvironment) {
  unsetenv("FERROVANTIS_RPC");
  EXPECT_EQ(resolve_rpc_endpoints(Network::Testnet), builtin_rpc_endpoints(Network::Testnet));
  setenv("FERROVANTIS_RPC", "   ", 1);
  EXPECT_EQ(resolve_rpc_endpoints(Network::Mainnet), builtin_rpc_endpoints(Network::Mainnet));
  EXPECT_FALSE(rpc_endpoint_setting(Network::Mainnet).unreadable);
  // Bytes that are not UTF-8 make the whole value unreadable. The built-in list is used as for a
  // blank value, and only the unreadable flag tells the two apart.
  setenv("FERROVANTIS_RPC", "\xff\xfe", 1);
  EXPECT_EQ(resolve_rpc_endpoints(Network::Mainnet), builtin_rpc_endpoints(Network::Mainnet));
  EXPECT_TRUE(rpc_endpoint_setting(Network::Mainnet).unreadable);
  setenv("FERROVANTIS_RPC", "http://127.0.0.1:1/ , https://b", 1);
  EXPECT_EQ(resolve_rpc_endpoints(Network::Testnet),
            (EndpointList{"http://127.0.0.1:1", "https://b"}));

  // A value that is set but has no usable entry leaves the list empty, and read_account then
  // reports the account as unreachable with a message of its own.
  setenv("FERROVANTIS_RPC", "http://example.com", 1);
  const EndpointList none = resolve_rpc_endpoints(Network::Mainnet);
  EXPECT_TRUE(none.empty());
  const AccountRead read = read_account(build_chain_agent(), none, 0, "alice");
  // The alternative is asserted first, since std::get throws when the variant holds another one.
  ASSERT_TRUE(std::holds_alternative<AccountUnreachable>(read));
  EXPECT_EQ(std::get<AccountUnreachable>(read).message, "no endpoints configured");
}

TEST(ChainAgent, SixSecondsToConnectTwelveInAll) {
  const HttpAgent agent = build_chain_agent();
  // Both limits are in milliseconds, and connecting may take at most half of the total.
  EXPECT_EQ(agent.connect_timeout_ms, 6000);
  EXPECT_EQ(agent.total_timeout_ms, 12000);
}

}  // namespace
}  // namespace fv
