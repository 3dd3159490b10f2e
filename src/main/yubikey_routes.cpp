/*
 * Serves the console's requests to create or re-read the YubiKey signer, and records the start-up
 * probe. Both handlers copy the slot number and finish the device work first, and only then lock
 * the guard state to write the feed and the signer record. The normal reply is built under the
 * lock but sent after its release, so a slow client does not hold up the state. Failures also go
 * out as 200 OK, so a client must read the JSON body to learn the outcome.
 */
#include "src/main/yubikey_routes.h"

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/src/hex.h"
#include "src/antelope/public_key.h"
#include "src/base/utf8.h"
#include "src/guard/shared_guard.h"
#include "src/guard/signer_probe.h"
#include "src/guardfiles/guard_files.h"
#include "src/main/console_text.h"
#include "src/yubikey/key_setup.h"
#include "src/yubikey/slot.h"

namespace fv {
namespace {

constexpr std::string_view kOk = "200 OK";
constexpr std::string_view kJson = "application/json";
constexpr std::size_t kPolicyCap = 32;
constexpr std::size_t kManagementKeyCap = 80;

std::string policies_text(const SignerInfo& info) {
  return "PIN " + pin_policy_name(info.pin_policy) + " / touch " +
         touch_policy_name(info.touch_policy);
}

}  // namespace

bool handle_yubikey_setup(int connection, const HttpRequest& request,
                          const ConsoleContext& context) {
  // Only the exact value "auto" selects unattended setup.
  const bool unattended = form_field(request.body.view(), "policy", kPolicyCap) == "auto";

  auto mgmt_field = form_secret(request.body.view(), "mgmt", kManagementKeyCap);
  if (!mgmt_field) return write_reply(connection, kOk, json_error_body(mgmt_field.error()), kJson);
  const SecretString mgmt_text = std::move(*mgmt_field).value_or(SecretString());
  std::optional<SecretBytes> management_key;
  // Blank text counts as no management key and passes nullopt on; text that does not parse ends
  // the request before setup starts.
  if (!trim_white_space(mgmt_text.view()).empty()) {
    management_key = parse_management_key(mgmt_text.view());
    if (!management_key) {
      return write_reply(connection, kOk,
                         json_error_body("management key must be hex (e.g. 48 hex characters)"),
                         kJson);
    }
  }

  const std::uint8_t slot = copy_slot(context);
  // The span only views the bytes of management_key, which must therefore outlive this call and is
  // destroyed right after it.
  const auto result = setup_slot_key(
      slot,
      management_key ? std::optional<std::span<const std::uint8_t>>(*management_key) : std::nullopt,
      unattended);
  management_key.reset();

  std::string reply;
  {
    auto lock = context.shared->lock();
    if (!lock) return write_reply(connection, kOk, json_error_body(kStateUnavailable), kJson);
    GuardState& state = **lock;
    if (!result) {
      const std::string text = yubikey_error_text(result.error());
      append_feed_event(*lock, kFeedErr, "YubiKey setup not done — " + text);
      // need_mgmt is true for ManagementKeyChanged alone, so the client can recognise that case
      // without interpreting the error text.
      reply = nlohmann::json{
          {"error", text},
          {"need_mgmt", result.error().kind == YubiKeyErrorKind::ManagementKeyChanged},
          {"ok",
           false}}.dump();
    } else {
      const SignerInfo& info = result.value();
      const std::string key = format_public_key(info.key);
      append_feed_event(*lock, kFeedSeal,
                        "YubiKey set up for Ferrovantis · slot " + format_hex_byte(slot) + " · " +
                            key + " · " + policies_text(info) + " · key created on the device");
      append_alert_log(*lock, "YUBIKEY SETUP slot " + format_hex_byte(slot) + " " + key);
      reply = nlohmann::json{{"key", key}, {"ok", true}}.dump();
      // Only a successful setup reaches the signer record; a failed one leaves the record as it
      // was.
      apply_signer_probe(*lock, result);
    }
    // Computed on both paths, and after the signer record is updated, so that the posture reflects
    // the new signer.
    state.posture = compute_posture(state);
  }
  return write_reply(connection, kOk, reply, kJson);
}

bool handle_yubikey_refresh(int connection, const HttpRequest&, const ConsoleContext& context) {
  const std::uint8_t slot = copy_slot(context);
  const auto result = read_signer(slot);

  std::string reply;
  {
    auto lock = context.shared->lock();
    if (!lock) return write_reply(connection, kOk, json_error_body(kStateUnavailable), kJson);
    if (!result) {
      const std::string text = yubikey_error_text(result.error());
      append_feed_event(*lock, kFeedErr, "YubiKey not available — " + text);
      reply = json_error_body(text);
    } else {
      const SignerInfo& info = result.value();
      append_feed_event(
          *lock, kFeedSeal,
          "YubiKey signer re-read · " + format_public_key(info.key) + " · " + policies_text(info));
      reply = R"({"ok":true})";
    }
    // Unlike in setup, a failure is applied too, so the state follows what this read found.
    apply_signer_probe(*lock, result);
  }
  return write_reply(connection, kOk, reply, kJson);
}

// The caller has already run the probe and holds the lock. `slot` serves only the text of the
// success event, and a failed probe is recorded without being reported back.
void record_signer_probe(GuardLock& lock, std::uint8_t slot,
                         const Result<SignerInfo, YubiKeyError>& probe) {
  if (!probe) {
    append_feed_event(lock, kFeedErr,
                      "YubiKey signer not available — " + yubikey_error_text(probe.error()) +
                          " (watching still works; rotation needs it)");
  } else {
    const SignerInfo& info = probe.value();
    append_feed_event(lock, kFeedSeal,
                      "YubiKey signer ready · slot " + format_hex_byte(slot) + " · " +
                          format_public_key(info.key) + " · " + policies_text(info));
  }
  apply_signer_probe(lock, probe);
}

}  // namespace fv
