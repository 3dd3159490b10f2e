/*
 * Turns environment values into start-up settings and builds the texts shown at start or served by
 * the console. The setting readers do not fail: an unusable value becomes a default or is clamped,
 * and the matching notice function examines the same value again to tell the operator what is used
 * instead, so the two must change together. The rest makes the console token and puts it into the
 * page, and writes the status body that port_holder_from_reply later recognises when another
 * process holds the port.
 */
#include "src/main/startup_settings.h"

#include <cstdlib>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/src/hex.h"
#include "src/base/decimal.h"
#include "src/base/random.h"
#include "src/base/text.h"
#include "src/base/utf8.h"
#include "src/guard/guard_state.h"
#include "src/main/console_server.h"
#include "src/main/console_text.h"
#include "src/yubikey/slot.h"
#include "src/yubikey/yubikey_error.h"

namespace fv {

bool has_flag(const std::vector<std::string>& arguments, std::string_view flag) {
  for (const auto& argument : arguments) {
    if (argument == flag) return true;
  }
  return false;
}

std::optional<std::string> read_env(const char* name) {
  const char* value = std::getenv(name);
  // Unset and set-but-empty stay distinct: the first gives none, the second an empty string. The
  // value is copied because the environment's own storage may change later.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool is_testnet_setting(const std::optional<std::string>& value) {
  if (!value) return false;
  // Case and outer white space do not count, so " TestNet " is accepted. Anything else, a
  // misspelling included, means the mainnet, and network_notice reports it.
  const std::string normalized = ascii_lower(trim_white_space(*value));
  return normalized == "testnet" || normalized == "test" || normalized == "proton-test";
}

namespace {

// The default also decides in settings_not_carried_at_login whether the interval counts as
// changed.
constexpr std::uint64_t kDefaultInterval = 20, kLowestInterval = 5, kHighestInterval = 3600;

// The interval as written: an optional "+" and decimal digits that fit 64 bits; none otherwise.
std::optional<std::uint64_t> read_interval_number(std::string_view text) {
  std::string_view digits = trim_white_space(text);
  // Removes a single sign, so "+30" reads as 30, while "30s" is no number at all.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  const auto parsed = parse_u64(digits);
  if (!parsed.ok()) return std::nullopt;
  return *parsed;
}

std::uint64_t clamp_interval(std::uint64_t seconds) {
  if (seconds < kLowestInterval) return kLowestInterval;
  if (seconds > kHighestInterval) return kHighestInterval;
  return seconds;
}

// A slot as two upper-case hex digits, as the YubiKey messages write it.
std::string slot_text(std::uint8_t slot) {
  return format_hex_byte(slot, HexCase::Upper);
}

bool is_blank(std::string_view text) {
  return trim_white_space(text).empty();
}

// The names that ask for the mainnet, which is also what any other value gets.
bool is_mainnet_name(std::string_view value) {
  const std::string normalized = ascii_lower(trim_white_space(value));
  return normalized == "mainnet" || normalized == "main" || normalized == "proton";
}

// A value as the operator wrote it, safe to print: quoted, no control characters, cut short.
std::string as_written(std::string_view value) {
  // The cut is made before the quotes go on, so a long value still ends with its closing quote.
  return "\"" + sanitize_text(value, 120) + "\"";
}

std::string refusal_text(EndpointRefusal why) {
  switch (why) {
    case EndpointRefusal::NoScheme:
      return "it has no scheme (write https://…)";
    case EndpointRefusal::PlainHttp:
      return "plain http:// is used only for 127.0.0.1 and localhost (use https://)";
    case EndpointRefusal::OtherScheme:
      return "only https://, or http:// to 127.0.0.1 or localhost, is used (in lower case)";
    // Leaves the switch for the return below. With no default label, compilers that check enum
    // switches can point out a newly added reason.
    case EndpointRefusal::Malformed:
      break;
  }
  return "it is not a well-formed URL";
}

}  // namespace

std::uint64_t interval_setting(const std::optional<std::string>& value) {
  if (!value) return kDefaultInterval;
  // Unset or "abc" gives 20, "2" gives 5 and "9000" gives 3600. A number too large for 64 bits
  // does not parse, so it gives 20 rather than the upper limit.
  return clamp_interval(read_interval_number(*value).value_or(kDefaultInterval));
}

std::optional<std::string> network_notice(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string prefix = "Ferrovantis: FERROVANTIS_NETWORK";
  // The mainnet label is right for every notice, since a value that selects the testnet leaves
  // below without one.
  const std::string used = " — using " + std::string(network_label(false));
  // Checked before the value is quoted anywhere, so bytes that are not text are never printed.
  if (!is_valid_utf8(*value)) return prefix + " is not valid text" + used;
  if (is_blank(*value) || is_testnet_setting(value) || is_mainnet_name(*value)) {
    return std::nullopt;
  }
  return prefix + " " + as_written(*value) +
         " is not a network name (testnet, test or proton-test; mainnet, main or proton)" + used;
}

std::optional<std::string> interval_notice(const std::optional<std::string>& value) {
  if (!value || is_blank(*value)) return std::nullopt;
  const std::string prefix = "Ferrovantis: FERROVANTIS_INTERVAL_SECS ";
  // Asks interval_setting itself, so the notice cannot name another interval than the one in use:
  // for "3" it says that 3 is below 5s and that the watch runs every 5s.
  const std::string used = " — watching every " + std::to_string(interval_setting(value)) + "s";
  const auto seconds = read_interval_number(*value);
  if (!seconds) return prefix + as_written(*value) + " is not a whole number of seconds" + used;
  if (*seconds < kLowestInterval) {
    return prefix + std::to_string(*seconds) + " is below the lowest interval, " +
           std::to_string(kLowestInterval) + "s" + used;
  }
  if (*seconds > kHighestInterval) {
    return prefix + std::to_string(*seconds) + " is above the highest interval, " +
           std::to_string(kHighestInterval) + "s" + used;
  }
  return std::nullopt;
}

std::optional<std::string> piv_slot_notice(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string prefix = "Ferrovantis: FERROVANTIS_PIV_SLOT";
  // Used only where the value cannot be read as a slot; a readable slot that is not allowed gets
  // the other ending below.
  const std::string fallback = " — using slot " + slot_text(kDefaultSignerSlot);
  if (!is_valid_utf8(*value)) return prefix + " is not valid text" + fallback;
  if (is_blank(*value)) return std::nullopt;
  const auto slot = read_piv_slot_text(*value);
  if (!slot) {
    return prefix + " " + as_written(*value) + " is not a slot number in hex (such as 83 or 0x83)" +
           fallback;
  }
  if (check_slot_allowed(*slot)) return std::nullopt;
  // Nothing stands in for a slot that may not be used: the signer stays unavailable.
  const std::string unused = " — no YubiKey signer (watching still works; rotation needs it)";
  // A reserved slot is refused with its own reason; the range text serves for the remaining
  // refusals.
  if (is_reserved_slot(*slot)) {
    return prefix + ": " + yubikey_error_text(YubiKeyError::slot_reserved(*slot)) + unused;
  }
  return prefix + ": slot " + slot_text(*slot) + " is out of range (" +
         slot_text(kLowestAllowedSlot) + " to " + slot_text(kHighestAllowedSlot) + ")" + unused;
}

std::vector<std::string> rpc_notices(const RpcEndpointSetting& setting) {
  std::vector<std::string> lines;
  // The whole value is dropped here, so there are no single entries to report and this one line is
  // enough.
  if (setting.unreadable) {
    lines.push_back(
        "Ferrovantis: FERROVANTIS_RPC is not valid text — using the built-in endpoints");
    return lines;
  }
  // The shared ending of each refusal line: with A and B left it reads "using A, B". Refused
  // entries do not bring the built-in endpoints back, so an empty list is stated as such. With
  // nothing refused, this text is not used and no line is returned.
  std::string used;
  if (setting.endpoints.empty()) {
    used = "no endpoint is left, so every account shows \"no endpoints configured\"";
  } else {
    used = "using ";
    for (std::size_t i = 0; i < setting.endpoints.size(); ++i) {
      if (i > 0) used += ", ";
      used += sanitize_text(setting.endpoints[i], 200);
    }
  }
  for (const RefusedEndpoint& refused : setting.refused) {
    lines.push_back("Ferrovantis: FERROVANTIS_RPC entry " + as_written(refused.entry) +
                    " is not used — " + refusal_text(refused.why) + "; " + used);
  }
  return lines;
}

std::vector<std::string> startup_setting_notices(bool testnet) {
  std::vector<std::string> lines;
  if (auto line = network_notice(read_env("FERROVANTIS_NETWORK"))) lines.push_back(*line);
  if (auto line = interval_notice(read_env("FERROVANTIS_INTERVAL_SECS"))) lines.push_back(*line);
  if (auto line = piv_slot_notice(read_env("FERROVANTIS_PIV_SLOT"))) lines.push_back(*line);
  // `testnet` must be the network this run uses, because the endpoint setting is worked out for
  // that network.
  for (std::string& line : rpc_notices(rpc_endpoint_setting(network_of(testnet)))) {
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<std::string> settings_not_carried_at_login(const EndpointList& endpoints, bool testnet,
                                                       std::uint64_t interval_secs,
                                                       std::uint8_t slot) {
  std::vector<std::string> names;
  // Compares the values in force, not whether a variable is set: an interval written as "20" is
  // not named, while "2", clamped to 5, is. The endpoints are measured against the built-in list
  // of the same network.
  if (endpoints != builtin_rpc_endpoints(network_of(testnet))) names.push_back("FERROVANTIS_RPC");
  if (interval_secs != kDefaultInterval) names.push_back("FERROVANTIS_INTERVAL_SECS");
  if (slot != kDefaultSignerSlot) names.push_back("FERROVANTIS_PIV_SLOT");
  return names;
}

std::optional<SecretString> make_console_token() {
  SecretBytes bytes(16);
  // Without random bytes there is no token at all, rather than one that could be predicted.
  if (!fill_random(bytes)) return std::nullopt;
  SecretString token;
  // Two digits for each of the 16 bytes; taking the room at once means the string need not grow
  // while the token is written into it.
  token.reserve(32);
  for (std::uint8_t byte : bytes) append_hex_byte(token, byte);
  return token;
}

// The token goes in unescaped, so it must hold nothing that could end the string or the script
// element; the hex digits from make_console_token meet this.
SecretString token_script(std::string_view token) {
  SecretString script("<script>window.FV_TOKEN=\"");
  script.append(token);
  script.append("\";</script>");
  return script;
}

SecretString inject_token(std::string_view page, std::string_view token) {
  const SecretString script = token_script(token);
  SecretString out;
  // Enough for one marker: with a 32-digit token the script has 68 characters and replaces a
  // marker of 16, so the page grows by 52 and 68 are reserved. Further markers only make the
  // string grow again.
  out.reserve(page.size() + script.size());
  std::size_t start = 0;
  while (true) {
    const std::size_t at = page.find(kPageMarker, start);
    if (at == std::string_view::npos) break;
    out.append(page.substr(start, at - start));
    out.append(script.view());
    // Goes on behind the marker in the original page, so the inserted script is never searched.
    // Without a marker, the append after the loop copies the page unchanged.
    start = at + kPageMarker.size();
  }
  out.append(page.substr(start));
  return out;
}

// The texts are joined without JSON escaping, so the product name and network labels must need
// none. is_own_status_body looks for "product", so renaming that key would make a running instance
// look like another program.
std::string build_status_body(bool testnet, bool pq_hybrid) {
  return "{\"product\":\"" + std::string(kProductName) + "\",\"network\":\"" +
         std::string(network_label(testnet)) +
         "\",\"posture\":\"HotArmed\",\"custodial\":false,\"pq_hybrid\":" +
         (pq_hybrid ? "true" : "false") + ",\"seal\":8}";
}

bool is_own_status_body(std::string_view body) {
  // With exceptions turned off, a body that is not JSON comes back as a discarded value instead of
  // throwing.
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  // The string test must precede get_ref, which throws when the value has another type.
  const auto product = doc.find("product");
  return product != doc.end() && product->is_string() &&
         product->get_ref<const std::string&>() == kProductName;
}

PortHolder port_holder_from_reply(const HttpResult& reply) {
  const auto* response = std::get_if<HttpResponse>(&reply);
  // No response, or a body that broke off, proves nothing about the holder, so this is settled
  // before any content is judged.
  if (response == nullptr || response->body_failed) return PortHolder::Unknown;
  if (!response->body_complete) return PortHolder::AnotherProgram;
  if (response->status == 200 && is_own_status_body(response->body)) {
    return PortHolder::ThisProgram;
  }
  // An instance at its connection limit answers this way instead of with its status, and must
  // still be recognised. Both the code and the exact body have to match.
  if (response->status == 503 && response->body == "busy") return PortHolder::ThisProgram;
  return PortHolder::AnotherProgram;
}

namespace {

// Has no scheme, for naming the port in messages; console_url gives the form to open in a browser.
std::string console_endpoint() {
  return std::string(kConsoleAddress) + ":" + std::to_string(kConsolePort);
}

}  // namespace

std::string port_held_message() {
  return "Ferrovantis: port " + console_endpoint() +
         " is held by another program — the guard is not running";
}

std::string port_unanswered_message() {
  return "Ferrovantis: port " + console_endpoint() +
         " is held by a program that did not answer as Ferrovantis — it may be a Ferrovantis that "
         "is stopped or stuck";
}

std::string console_address_line() {
  return "Ferrovantis: the console is at " + console_url() + " — open it in your browser";
}

std::string console_url() {
  return "http://" + std::string(kConsoleAddress) + ":" + std::to_string(kConsolePort);
}

// Prints the interval as given, so pass the clamped one. The text ends with its own newline,
// unlike the port messages and the address line above.
std::string startup_banner(bool testnet, std::uint64_t interval_secs) {
  return "Ferrovantis cockpit · " + console_url() + " · " + std::string(network_label(testnet)) +
         " · watching every " + std::to_string(interval_secs) +
         "s · local · non-custodial · 8 — Build or Destroy\n";
}

}  // namespace fv
