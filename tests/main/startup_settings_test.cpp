#include "src/main/startup_settings.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace fv {
namespace {

TEST(Flags, WholeArgumentsAnywhereProgramPathIncluded) {
  const std::vector<std::string> args = {"/bin/--background", "yubikey-setup", "--auto"};
  EXPECT_TRUE(has_flag(args, "--auto"));
  EXPECT_FALSE(has_flag(args, "--background"));
  EXPECT_TRUE(has_flag({"--testnet"}, "--testnet"));
  EXPECT_FALSE(has_flag({"prog", "--Testnet"}, "--testnet"));
}

TEST(NetworkSetting, TestnetNamesInAnyCase) {
  // Trimmed of Unicode white space, as every setting is.
  for (const char* value : {"testnet", " TestNet ", "test", "PROTON-TEST", "\tproton-test\n",
                            "\xc2\xa0test\xe3\x80\x80"}) {
    EXPECT_TRUE(is_testnet_setting(std::string(value))) << value;
  }
  for (const char* value : {"mainnet", "prod", "", "test net", "proton"}) {
    EXPECT_FALSE(is_testnet_setting(std::string(value))) << value;
  }
  EXPECT_FALSE(is_testnet_setting(std::nullopt));
}

TEST(IntervalSetting, DefaultsAndClamps) {
  const std::pair<std::optional<std::string>, std::uint64_t> cases[] = {
      {std::nullopt, 20},
      {"", 20},
      {"abc", 20},
      {"30s", 20},
      {"-5", 20},
      {"+", 20},
      {"18446744073709551616", 20},
      {"+30", 30},
      {" 45 ", 45},
      {"\xc2\xa0+45\xe2\x80\x83", 45},
      {"4\xc2\xa05", 20},
      {"0", 5},
      {"4", 5},
      {"5", 5},
      {"3600", 3600},
      {"3601", 3600},
      {"18446744073709551615", 3600},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(interval_setting(value), expected) << value.value_or("(unset)");
  }
}

TEST(Page, TokenScriptReplacesEveryMarker) {
  const std::string token = "00112233445566778899aabbccddeeff";
  const std::string script(token_script(token).view());
  EXPECT_EQ(script.size(), 68u);
  EXPECT_EQ(script, "<script>window.FV_TOKEN=\"00112233445566778899aabbccddeeff\";</script>");
  EXPECT_EQ(inject_token("<head><!--FV_INJECT--></head>", token), "<head>" + script + "</head>");
  EXPECT_EQ(inject_token("a<!--FV_INJECT-->b<!--FV_INJECT-->", token), "a" + script + "b" + script);
  EXPECT_EQ(inject_token("no marker", token), "no marker");
}

TEST(StatusBody, FixedKeysInOrder) {
  EXPECT_EQ(build_status_body(false, true),
            "{\"product\":\"Ferrovantis\",\"network\":\"XPR mainnet\",\"posture\":\"HotArmed\","
            "\"custodial\":false,\"pq_hybrid\":true,\"seal\":8}");
  EXPECT_FALSE(
      nlohmann::json::parse(build_status_body(true, false), nullptr, false).is_discarded());
}

// Only a status body that names this program lets a second start hand over to the port's owner.
TEST(StatusBody, OnlyOurOwnProductCountsAsAnotherInstance) {
  EXPECT_TRUE(is_own_status_body(build_status_body(false, true)));
  EXPECT_TRUE(is_own_status_body(build_status_body(true, false)));
  EXPECT_TRUE(is_own_status_body("{\"product\":\"Ferrovantis\"}"));
  for (const char* other :
       {"", "<html><form>PIN <input type=password></form></html>", "{}", "[\"Ferrovantis\"]",
        "{\"product\":\"Other\"}", "{\"product\":\"ferrovantis\"}",
        "{\"product\":[\"Ferrovantis\"]}", "{\"product\":\"Ferrovantis\"} trailing",
        "{\"Product\":\"Ferrovantis\"}"}) {
    EXPECT_FALSE(is_own_status_body(other)) << other;
  }
  EXPECT_EQ(port_held_message(),
            "Ferrovantis: port 127.0.0.1:8064 is held by another program — the guard is not "
            "running");
}

TEST(Banner, NamesUrlNetworkAndInterval) {
  EXPECT_EQ(startup_banner(true, 45),
            "Ferrovantis cockpit · http://127.0.0.1:8064 · XPR testnet · watching every 45s · "
            "local · non-custodial · 8 — Build or Destroy\n");
}

}  // namespace
}  // namespace fv
