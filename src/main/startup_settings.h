// Process settings read at start-up and the fixed texts the console serves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/secret.h"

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
// "Ferrovantis: port 127.0.0.1:8064 is held by another program — the guard is not running"
std::string port_held_message();
std::string console_url();
std::string startup_banner(bool testnet, std::uint64_t interval_secs);

}  // namespace fv
