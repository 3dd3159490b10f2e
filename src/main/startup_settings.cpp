#include "src/main/startup_settings.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "core/src/hex.h"
#include "src/base/decimal.h"
#include "src/base/random.h"
#include "src/base/text.h"
#include "src/base/utf8.h"
#include "src/guard/guard_state.h"
#include "src/main/console_server.h"
#include "src/main/console_text.h"

namespace fv {

bool has_flag(const std::vector<std::string>& arguments, std::string_view flag) {
  for (const auto& argument : arguments) {
    if (argument == flag) return true;
  }
  return false;
}

std::optional<std::string> read_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool is_testnet_setting(const std::optional<std::string>& value) {
  if (!value) return false;
  const std::string normalized = ascii_lower(trim_white_space(*value));
  return normalized == "testnet" || normalized == "test" || normalized == "proton-test";
}

std::uint64_t interval_setting(const std::optional<std::string>& value) {
  constexpr std::uint64_t kDefault = 20, kLowest = 5, kHighest = 3600;
  std::uint64_t seconds = kDefault;
  if (value) {
    std::string_view digits = trim_white_space(*value);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    const auto parsed = parse_u64(digits);
    if (parsed.ok()) seconds = *parsed;
  }
  if (seconds < kLowest) return kLowest;
  if (seconds > kHighest) return kHighest;
  return seconds;
}

std::optional<SecretString> make_console_token() {
  SecretBytes bytes(16);
  if (!fill_random(bytes)) return std::nullopt;
  SecretString token;
  token.reserve(32);
  for (std::uint8_t byte : bytes) append_hex_byte(token, byte);
  return token;
}

SecretString token_script(std::string_view token) {
  SecretString script("<script>window.FV_TOKEN=\"");
  script.append(token);
  script.append("\";</script>");
  return script;
}

SecretString inject_token(std::string_view page, std::string_view token) {
  const SecretString script = token_script(token);
  SecretString out;
  out.reserve(page.size() + script.size());
  std::size_t start = 0;
  while (true) {
    const std::size_t at = page.find(kPageMarker, start);
    if (at == std::string_view::npos) break;
    out.append(page.substr(start, at - start));
    out.append(script.view());
    start = at + kPageMarker.size();
  }
  out.append(page.substr(start));
  return out;
}

std::string build_status_body(bool testnet, bool pq_hybrid) {
  return "{\"product\":\"" + std::string(kProductName) + "\",\"network\":\"" +
         std::string(network_label(testnet)) +
         "\",\"posture\":\"HotArmed\",\"custodial\":false,\"pq_hybrid\":" +
         (pq_hybrid ? "true" : "false") + ",\"seal\":8}";
}

bool is_own_status_body(std::string_view body) {
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  const auto product = doc.find("product");
  return product != doc.end() && product->is_string() &&
         product->get_ref<const std::string&>() == kProductName;
}

std::string port_held_message() {
  return "Ferrovantis: port " + std::string(kConsoleAddress) + ":" + std::to_string(kConsolePort) +
         " is held by another program — the guard is not running";
}

std::string console_url() {
  return "http://" + std::string(kConsoleAddress) + ":" + std::to_string(kConsolePort);
}

std::string startup_banner(bool testnet, std::uint64_t interval_secs) {
  return "Ferrovantis cockpit · " + console_url() + " · " + std::string(network_label(testnet)) +
         " · watching every " + std::to_string(interval_secs) +
         "s · local · non-custodial · 8 — Build or Destroy\n";
}

}  // namespace fv
