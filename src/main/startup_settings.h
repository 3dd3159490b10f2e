// Process settings read at start-up and the fixed texts the console serves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/secret.h"
#include "src/antelope/account_read.h"
#include "src/antelope/http_agent.h"

namespace fv {

inline constexpr std::string_view kProductName = "Ferrovantis";
inline constexpr std::string_view kPageMarker = "<!--FV_INJECT-->";

// True when any argument, the program path included, equals `flag` exactly.
bool has_flag(const std::vector<std::string>& arguments, std::string_view flag);

// The network named by a FERROVANTIS_NETWORK value (none: unset).
bool is_testnet_setting(const std::optional<std::string>& value);
// The watch interval from a FERROVANTIS_INTERVAL_SECS value, clamped to 5..3600, default 20.
std::uint64_t interval_setting(const std::optional<std::string>& value);

std::optional<std::string> read_env(const char* name);

// Start-up tells on standard error of each setting that was not taken as written: one line each
// ("Ferrovantis: " and the variable), saying what is used instead. None when the value was taken
// as written, or when it is unset or blank (the default is what was asked for).
std::optional<std::string> network_notice(const std::optional<std::string>& value);
std::optional<std::string> interval_notice(const std::optional<std::string>& value);
std::optional<std::string> piv_slot_notice(const std::optional<std::string>& value);
// One line for each refused FERROVANTIS_RPC entry, or one for a value that is not valid text.
std::vector<std::string> rpc_notices(const RpcEndpointSetting& setting);
// All of the above, from the process environment.
std::vector<std::string> startup_setting_notices(bool testnet);

// The login item starts the program with the network alone: the variables of this run whose
// values differ from their defaults (FERROVANTIS_RPC, FERROVANTIS_INTERVAL_SECS,
// FERROVANTIS_PIV_SLOT, in that order) are not carried to a start at login.
std::vector<std::string> settings_not_carried_at_login(const EndpointList& endpoints, bool testnet,
                                                       std::uint64_t interval_secs,
                                                       std::uint8_t slot);

// 16 random bytes as 32 lower-case hex digits; none when the random source fails.
std::optional<SecretString> make_console_token();
// <script>window.FV_TOKEN="...";</script>
SecretString token_script(std::string_view token);
// The page with every marker replaced by the token script. The page carries the token, so it is
// a secret too.
SecretString inject_token(std::string_view page, std::string_view token);

std::string build_status_body(bool testnet, bool pq_hybrid);
// True when a GET /status body names this program as its product: only then is the program on
// the console port another instance of this one.
bool is_own_status_body(std::string_view body);
// What answered GET /status on the console port when it could not be claimed.
enum class PortHolder { ThisProgram, AnotherProgram, Unknown };
// ThisProgram for this program's status body, and for the console's own "busy" reply at its
// connection limit; AnotherProgram for any other reply that came whole; Unknown when none did (no
// answer in time, the connection dropped, the body broke off).
PortHolder port_holder_from_reply(const HttpResult& reply);
// "Ferrovantis: port 127.0.0.1:8064 is held by another program — the guard is not running"
std::string port_held_message();
// For a holder that did not answer usably: says what is known, not that the guard is down.
std::string port_unanswered_message();
// "Ferrovantis: the console is at http://127.0.0.1:8064 — open it in your browser"
std::string console_address_line();
std::string console_url();
std::string startup_banner(bool testnet, std::uint64_t interval_secs);

}  // namespace fv
