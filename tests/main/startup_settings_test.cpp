/*
 * Pins how start-up settings are read and reported. A raw optional string goes to a parser that
 * falls back or clamps to a usable value, and a matching notice function gives one line about what
 * is used instead, or nothing when no line is due. The status body that one start writes is also
 * what a second start reads to tell who holds the port, so building and recognising it are checked
 * against each other. The expected texts are exact: a change to a wording, a default or a limit
 * has to be made here as well.
 */
#include "src/main/startup_settings.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace fv {
namespace {

TEST(Flags, WholeArgumentsAnywhereProgramPathIncluded) {
  // The program path ends in "--background" on purpose: a search inside arguments would find the
  // flag there, a comparison of whole arguments does not.
  const std::vector<std::string> args = {"/bin/--background", "yubikey-setup", "--auto"};
  EXPECT_TRUE(has_flag(args, "--auto"));
  EXPECT_FALSE(has_flag(args, "--background"));
  // The first element is searched like the rest, so a list that holds nothing but the flag
  // matches. Upper and lower case differ.
  EXPECT_TRUE(has_flag({"--testnet"}, "--testnet"));
  EXPECT_FALSE(has_flag({"prog", "--Testnet"}, "--testnet"));
}

TEST(NetworkSetting, TestnetNamesInAnyCase) {
  // Trimmed of Unicode white space, as every setting is.
  for (const char* value : {"testnet", " TestNet ", "test", "PROTON-TEST", "\tproton-test\n",
                            "\xc2\xa0test\xe3\x80\x80"}) {
    // The last value has a no-break space in front and an ideographic space behind, both as UTF-8,
    // so trimming ASCII blanks alone would miss it.
    EXPECT_TRUE(is_testnet_setting(std::string(value))) << value;
  }
  // Trimming works at the ends only, so "test net" keeps its inner space and matches nothing.
  // "proton" is a mainnet name, so a match on the beginning of "proton-test" would pick the wrong
  // network.
  for (const char* value : {"mainnet", "prod", "", "test net", "proton"}) {
    EXPECT_FALSE(is_testnet_setting(std::string(value))) << value;
  }
  EXPECT_FALSE(is_testnet_setting(std::nullopt));
}

TEST(IntervalSetting, DefaultsAndClamps) {
  // Two different outcomes are kept apart. Text that is not a whole number fitting 64 bits gives
  // the default of 20, while a number outside 5 to 3600 moves to the nearer limit. So
  // 18446744073709551615, the largest 64-bit value, becomes 3600, and one more overflows and
  // becomes 20. The literal with the inner no-break space is written in two pieces because a 5
  // right after \xa0 would be read as part of the hex escape.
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
      {"4\xc2\xa0"
       "5",
       20},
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
  // The text is copied into a string within the same expression, so the later comparisons do not
  // depend on how long the object returned by token_script lives.
  const std::string script(token_script(token).view());
  // 25 characters stand before the token, 32 are the token and 11 follow it: 68.
  EXPECT_EQ(script.size(), 68u);
  EXPECT_EQ(script, "<script>window.FV_TOKEN=\"00112233445566778899aabbccddeeff\";</script>");
  EXPECT_EQ(inject_token("<head><!--FV_INJECT--></head>", token), "<head>" + script + "</head>");
  EXPECT_EQ(inject_token("a<!--FV_INJECT-->b<!--FV_INJECT-->", token), "a" + script + "b" + script);
  EXPECT_EQ(inject_token("no marker", token), "no marker");
}

TEST(StatusBody, FixedKeysInOrder) {
  // Compared as text and not as parsed JSON, because parsing would hide a change in the order of
  // the keys.
  EXPECT_EQ(build_status_body(false, true),
            "{\"product\":\"Ferrovantis\",\"network\":\"XPR mainnet\",\"posture\":\"HotArmed\","
            "\"custodial\":false,\"pq_hybrid\":true,\"seal\":8}");
  // Parsing with exceptions turned off makes malformed text come back as a discarded value, so a
  // broken body fails the expectation instead of throwing.
  EXPECT_FALSE(
      nlohmann::json::parse(build_status_body(true, false), nullptr, false).is_discarded());
}

// Only a status body that names this program lets a second start hand over to the port's owner.
TEST(StatusBody, OnlyOurOwnProductCountsAsAnotherInstance) {
  // Whatever build_status_body writes must be recognised again, for either pair of arguments;
  // otherwise a second start would take its own program for a stranger.
  EXPECT_TRUE(is_own_status_body(build_status_body(false, true)));
  EXPECT_TRUE(is_own_status_body(build_status_body(true, false)));
  // The product alone decides, so a body with none of the other keys is still recognised.
  EXPECT_TRUE(is_own_status_body("{\"product\":\"Ferrovantis\"}"));
  // Near misses: the key and the value must match in case, the value must be a string and not a
  // list holding it, and the body must be one JSON object with nothing after it.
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

TEST(SecondStart, OnlyAWholeReplyTellsWhoHoldsThePort) {
  // The defaults describe a reply that arrived whole, so a row passes the last two arguments only
  // where the body was cut or broke off.
  const auto reply = [](long status, std::string body, bool complete = true, bool failed = false) {
    return HttpResult(HttpResponse{status, std::move(body), complete, failed});
  };
  // Status and body count together: "busy" is recognised with 503 but not with 200, and a 503 with
  // other text belongs to another program. The body cut at the cap holds our full status text, so
  // it is the cleared complete flag that turns the answer to AnotherProgram. A transfer that
  // failed midway, like a timeout, proves nothing about the sender and gives Unknown.
  const struct {
    const char* what;
    HttpResult reply;
    PortHolder holder;
  } cases[] = {
      {"our status", reply(200, build_status_body(false, true)), PortHolder::ThisProgram},
      {"our console at its connection limit", reply(503, "busy"), PortHolder::ThisProgram},
      {"another product", reply(200, "{\"product\":\"Other\"}"), PortHolder::AnotherProgram},
      {"a page", reply(200, "<form>PIN</form>"), PortHolder::AnotherProgram},
      {"another 503", reply(503, "overloaded"), PortHolder::AnotherProgram},
      {"busy with status 200", reply(200, "busy"), PortHolder::AnotherProgram},
      {"a body cut at the cap", reply(200, build_status_body(false, true), false),
       PortHolder::AnotherProgram},
      {"a body that broke off", reply(200, "{\"product\":", false, true), PortHolder::Unknown},
      {"no reply in time", HttpResult(HttpTransportError{"Timeout was reached"}),
       PortHolder::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(port_holder_from_reply(c.reply), c.holder) << c.what;
  // This wording leaves open who holds the port, whereas port_held_message states that it is
  // another program.
  EXPECT_EQ(port_unanswered_message(),
            "Ferrovantis: port 127.0.0.1:8064 is held by a program that did not answer as "
            "Ferrovantis — it may be a Ferrovantis that is stopped or stuck");
  EXPECT_EQ(console_address_line(),
            "Ferrovantis: the console is at http://127.0.0.1:8064 — open it in your browser");
}

// A setting that is not taken as written gets one line that says what is used instead.
TEST(SettingNotices, NetworkNeitherATestnetNorAMainnetName) {
  const std::string not_a_name =
      " is not a network name (testnet, test or proton-test; mainnet, main or proton) — using "
      "XPR mainnet";
  // Blank values are silent, like an unset one. A rejected name is quoted without its control
  // characters, so "test\nnet" is shown as "testnet" although it was not accepted as that name.
  // Bytes that are not valid UTF-8 are not quoted at all, and that line leaves out the list of
  // names.
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \t", std::nullopt},
      {"testnet", std::nullopt},
      {" TestNet ", std::nullopt},
      {"proton-test", std::nullopt},
      {"mainnet", std::nullopt},
      {" MainNet\n", std::nullopt},
      {"main", std::nullopt},
      {"Proton", std::nullopt},
      {"\xc2\xa0proton", std::nullopt},
      {"mainnett", "Ferrovantis: FERROVANTIS_NETWORK \"mainnett\"" + not_a_name},
      {"testnett", "Ferrovantis: FERROVANTIS_NETWORK \"testnett\"" + not_a_name},
      {"prod", "Ferrovantis: FERROVANTIS_NETWORK \"prod\"" + not_a_name},
      {"main net", "Ferrovantis: FERROVANTIS_NETWORK \"main net\"" + not_a_name},
      {"test\nnet", "Ferrovantis: FERROVANTIS_NETWORK \"testnet\"" + not_a_name},
      {"main\xff", "Ferrovantis: FERROVANTIS_NETWORK is not valid text — using XPR mainnet"},
  };
  for (const auto& [value, line] : cases) {
    EXPECT_EQ(network_notice(value), line) << value.value_or("(unset)");
    // The line tells; the network is what it always was.
    if (line) {
      // A line is expected only in rows that have a value, so *value can be read here.
      EXPECT_FALSE(is_testnet_setting(value)) << *value;
    }
  }
}

TEST(SettingNotices, IntervalNotANumberOrClamped) {
  // The rows mirror those of interval_setting: what falls back to 20 without being blank, or is
  // clamped, gets a line. Unreadable text is quoted as typed, less its control characters ("a\nb"
  // shows as "ab"), while a clamped value is printed as the parsed number, so "+4" appears as 4.
  // The limits 5 and 3600 are themselves allowed and stay silent. 18446744073709551616 does not
  // fit 64 bits and is therefore reported as no number, not as too high.
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"30", std::nullopt},
      {"+30", std::nullopt},
      {" 45 ", std::nullopt},
      {"5", std::nullopt},
      {"3600", std::nullopt},
      {"30s",
       "Ferrovantis: FERROVANTIS_INTERVAL_SECS \"30s\" is not a whole number of seconds "
       "— watching every 20s"},
      {"-5",
       "Ferrovantis: FERROVANTIS_INTERVAL_SECS \"-5\" is not a whole number of seconds "
       "— watching every 20s"},
      {"18446744073709551616",
       "Ferrovantis: FERROVANTIS_INTERVAL_SECS \"18446744073709551616\" is not a whole number of "
       "seconds — watching every 20s"},
      {"a\nb",
       "Ferrovantis: FERROVANTIS_INTERVAL_SECS \"ab\" is not a whole number of seconds "
       "— watching every 20s"},
      {"0",
       "Ferrovantis: FERROVANTIS_INTERVAL_SECS 0 is below the lowest interval, 5s — "
       "watching every 5s"},
      {"+4",
       "Ferrovantis: FERROVANTIS_INTERVAL_SECS 4 is below the lowest interval, 5s — "
       "watching every 5s"},
      {"3601",
       "Ferrovantis: FERROVANTIS_INTERVAL_SECS 3601 is above the highest interval, "
       "3600s — watching every 3600s"},
  };
  for (const auto& [value, line] : cases) {
    EXPECT_EQ(interval_notice(value), line) << value.value_or("(unset)");
  }
}

TEST(SettingNotices, PivSlotUnreadableReservedOrOutOfRange) {
  // Added only where the slot was read but refused. Unreadable text falls back to slot 82 instead,
  // so those lines end differently.
  const std::string no_signer = " — no YubiKey signer (watching still works; rotation needs it)";
  // Digits are hex with or without a prefix, and the prefix must be a lower-case 0x. "100" has one
  // digit too many and counts as unreadable, not as out of range. A reserved slot gets its own
  // reason, although 9A and 9E also lie above 95; 9b, which is not reserved, gets the range
  // message. Refused slots are printed in upper case whatever was typed.
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" ", std::nullopt},
      {"82", std::nullopt},
      {"0x83", std::nullopt},
      {"95", std::nullopt},
      {"zz",
       "Ferrovantis: FERROVANTIS_PIV_SLOT \"zz\" is not a slot number in hex (such as 83 "
       "or 0x83) — using slot 82"},
      {"0X83",
       "Ferrovantis: FERROVANTIS_PIV_SLOT \"0X83\" is not a slot number in hex (such as "
       "83 or 0x83) — using slot 82"},
      {"100",
       "Ferrovantis: FERROVANTIS_PIV_SLOT \"100\" is not a slot number in hex (such as 83 "
       "or 0x83) — using slot 82"},
      {"\xff", "Ferrovantis: FERROVANTIS_PIV_SLOT is not valid text — using slot 82"},
      {"9a",
       "Ferrovantis: FERROVANTIS_PIV_SLOT: slot 9A is reserved and will never be used by "
       "Ferrovantis" +
           no_signer},
      {"9E",
       "Ferrovantis: FERROVANTIS_PIV_SLOT: slot 9E is reserved and will never be used by "
       "Ferrovantis" +
           no_signer},
      {"81", "Ferrovantis: FERROVANTIS_PIV_SLOT: slot 81 is out of range (82 to 95)" + no_signer},
      {"96", "Ferrovantis: FERROVANTIS_PIV_SLOT: slot 96 is out of range (82 to 95)" + no_signer},
      {"9b", "Ferrovantis: FERROVANTIS_PIV_SLOT: slot 9B is out of range (82 to 95)" + no_signer},
  };
  for (const auto& [value, line] : cases) {
    EXPECT_EQ(piv_slot_notice(value), line) << value.value_or("(unset)");
  }
}

TEST(SettingNotices, EachRefusedRpcEntrySaysWhyAndWhatIsUsed) {
  EXPECT_TRUE(rpc_notices(check_rpc_endpoints(std::nullopt, Network::Mainnet)).empty());
  EXPECT_TRUE(
      rpc_notices(check_rpc_endpoints("https://a,http://127.0.0.1:1", Network::Mainnet)).empty());

  // The tail names the accepted entries in the order written. It already holds the localhost entry
  // that follows the refused ones, so the whole list has to be checked before the first line is
  // composed.
  const std::string using_two = "; using https://a, http://localhost:8888";
  // One line comes out for each refused entry, in input order, and the entry is quoted without the
  // blanks around it.
  EXPECT_EQ(rpc_notices(check_rpc_endpoints(
                "https://a, http://rpc.example.net, rpc.example.net,ftp://x, https:,"
                "http://localhost:8888",
                Network::Mainnet)),
            (std::vector<std::string>{
                "Ferrovantis: FERROVANTIS_RPC entry \"http://rpc.example.net\" is not used — "
                "plain http:// is used only for 127.0.0.1 and localhost (use https://)" +
                    using_two,
                "Ferrovantis: FERROVANTIS_RPC entry \"rpc.example.net\" is not used — it has no "
                "scheme (write https://…)" +
                    using_two,
                "Ferrovantis: FERROVANTIS_RPC entry \"ftp://x\" is not used — only https://, or "
                "http:// to 127.0.0.1 or localhost, is used (in lower case)" +
                    using_two,
                "Ferrovantis: FERROVANTIS_RPC entry \"https:\" is not used — it is not a "
                "well-formed URL" +
                    using_two,
            }));

  // When all entries are refused the built-in endpoints do not step in; the list stays empty and
  // the line says what the accounts will show. The quoted entry has lost its trailing slash.
  EXPECT_EQ(rpc_notices(check_rpc_endpoints("http://rpc.example.net/", Network::Testnet)),
            (std::vector<std::string>{
                "Ferrovantis: FERROVANTIS_RPC entry \"http://rpc.example.net\" is not used — "
                "plain http:// is used only for 127.0.0.1 and localhost (use https://); no "
                "endpoint is left, so every account shows \"no endpoints configured\""}));

  // The flag is set by hand to test the message alone. Unlike refused entries, text that cannot be
  // read leaves the built-in endpoints in use.
  RpcEndpointSetting unreadable = check_rpc_endpoints(std::nullopt, Network::Mainnet);
  unreadable.unreadable = true;
  EXPECT_EQ(rpc_notices(unreadable),
            (std::vector<std::string>{
                "Ferrovantis: FERROVANTIS_RPC is not valid text — using the built-in endpoints"}));
}

// The login item carries the network alone: every other setting that changes what the program
// does is named, and one that is what a start without it gets is not.
TEST(LoginItemSettings, NamesWhatAStartAtLoginGoesWithout) {
  const EndpointList mainnet = builtin_rpc_endpoints(Network::Mainnet);
  const EndpointList testnet = builtin_rpc_endpoints(Network::Testnet);
  using Names = std::vector<std::string>;
  // The endpoints are compared with the built-in list of the network given by the second argument,
  // so either network's own list goes unnamed.
  EXPECT_EQ(settings_not_carried_at_login(mainnet, false, 20, 0x82), Names{});
  EXPECT_EQ(settings_not_carried_at_login(testnet, true, 20, 0x82), Names{});
  // The same testnet list counts as a setting once the network is mainnet, because a start at
  // login would then use the mainnet list.
  EXPECT_EQ(settings_not_carried_at_login(testnet, false, 20, 0x82), Names{"FERROVANTIS_RPC"});
  EXPECT_EQ(settings_not_carried_at_login({"http://127.0.0.1:8888"}, true, 20, 0x82),
            Names{"FERROVANTIS_RPC"});
  // An empty list differs from the built-in one and is named too.
  EXPECT_EQ(settings_not_carried_at_login({}, false, 20, 0x82), Names{"FERROVANTIS_RPC"});
  EXPECT_EQ(settings_not_carried_at_login(mainnet, false, 5, 0x82),
            Names{"FERROVANTIS_INTERVAL_SECS"});
  // A reserved slot is still named: what matters is that it differs from 0x82, not whether it can
  // be used.
  EXPECT_EQ(settings_not_carried_at_login(mainnet, false, 20, 0x9a), Names{"FERROVANTIS_PIV_SLOT"});
  // The names come in a fixed order: endpoints, interval, slot.
  EXPECT_EQ(settings_not_carried_at_login({"https://a"}, false, 3600, 0x83),
            (Names{"FERROVANTIS_RPC", "FERROVANTIS_INTERVAL_SECS", "FERROVANTIS_PIV_SLOT"}));
}

TEST(Banner, NamesUrlNetworkAndInterval) {
  // The banner carries its own line end, unlike the notice lines above.
  EXPECT_EQ(startup_banner(true, 45),
            "Ferrovantis cockpit · http://127.0.0.1:8064 · XPR testnet · watching every 45s · "
            "local · non-custodial · 8 — Build or Destroy\n");
}

}  // namespace
}  // namespace fv
