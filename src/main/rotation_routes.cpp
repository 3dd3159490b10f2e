/*
 * Answers the console's requests about key rotation. The three handlers copy what they need from
 * the shared state under a short lock, let the lock go, do the slow work on the copies and then
 * write the reply, so a slow endpoint does not hold up other users of the state. What they copied
 * may be outdated by the time the work is done. post_rotation_settings differs: it runs under a
 * lock its caller holds and returns a message instead of writing to the connection.
 */
#include "src/main/rotation_routes.h"

#include <optional>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/src/secret.h"
#include "src/antelope/account_read.h"
#include "src/guard/shared_guard.h"
#include "src/main/console_text.h"
#include "src/rotate/execute_rotation.h"
#include "src/rotate/owner_check.h"
#include "src/rotate/rotation_gate.h"
#include "src/rotate/rotation_plan.h"
#include "src/watch/rotation_record.h"

namespace fv {
namespace {

constexpr std::string_view kOk = "200 OK";
constexpr std::string_view kJson = "application/json";

// The account's reply from the network's endpoints, or the operator's message.
Result<nlohmann::json, std::string> read_for_console(const std::string& account, bool testnet) {
  return read_account_reply(build_chain_agent(), resolve_rpc_endpoints(network_of(testnet)),
                            account, testnet, false);
}

}  // namespace

bool handle_enroll(int connection, const HttpRequest& request, const ConsoleContext& context) {
  const std::string account = query_account(request.query).value_or(std::string());
  PublicKey signer;
  bool testnet = false;
  {
    // Released at the end of this block, before the chain is read; the key and the network are
    // copied out for use after it.
    auto lock = context.shared->lock();
    if (!lock) return write_json_error(connection, kStateUnavailable);
    if (!(*lock)->signer) {
      return write_json_error(connection, "plug in your YubiKey and press Re-read YubiKey first");
    }
    signer = (*lock)->signer->key;
    testnet = (*lock)->testnet;
  }
  auto reply = read_for_console(account, testnet);
  if (!reply) return write_json_error(connection, reply.error());
  auto report = build_enroll_report(*reply, account, signer);
  if (!report) return write_json_error(connection, report.error());

  std::optional<PublicKey> current;
  // The signer may have changed or gone while the chain was being read, so it is looked up again.
  // The JSON is built from the report for the earlier key and the key held now, which stays empty
  // when there is none or the lock fails.
  if (auto lock = context.shared->lock(); lock && (*lock)->signer) current = (*lock)->signer->key;
  return write_reply(connection, kOk, enroll_report_json(*report, current).dump(), kJson);
}

// Plans a rotation and describes it; the guard state is only read, and nothing is executed or
// recorded.
bool handle_rotate_preview(int connection, const HttpRequest& request,
                           const ConsoleContext& context) {
  const std::string account = query_account(request.query).value_or(std::string());
  PublicKey signer;
  std::vector<PublicKey> backups;
  std::optional<Fingerprint> baseline;
  bool testnet = false;
  {
    auto lock = context.shared->lock();
    if (!lock) return write_json_error(connection, kStateUnavailable);
    const GuardState& state = **lock;
    if (!state.signer) {
      return write_json_error(connection,
                              "no YubiKey signer — plug it in and press Re-read YubiKey");
    }
    const auto settings = state.rotation_settings.find(account);
    if (settings == state.rotation_settings.end()) {
      return write_json_error(connection, "set a backup key for this account first");
    }
    signer = state.signer->key;
    // Copied, because the settings iterator must not be used once the lock is gone.
    backups = settings->second.backups;
    testnet = state.testnet;
    // Stays empty when the account has settings but is not guarded, or has no baseline yet. The
    // plan is made all the same.
    if (const WatchedAccount* watched = find_account(state, account)) baseline = watched->baseline;
  }
  auto reply = read_for_console(account, testnet);
  if (!reply) return write_json_error(connection, reply.error());
  auto plan = plan_rotation(*reply, account, signer, backups, baseline);
  if (!plan) return write_json_error(connection, plan.error());
  return write_reply(connection, kOk, rotation_preview_json(*plan).dump(), kJson);
}

bool handle_rotate(int connection, const HttpRequest& request, const ConsoleContext& context,
                   const std::string& account) {
  std::optional<SecretString> pin;
  // The form is read before begin_rotation, so a bad field is refused while no rotation has begun.
  auto field = form_secret(request.body.view(), "pin", kPinFieldCap);
  if (!field) return write_json_error(connection, field.error());
  // A field that is present but empty counts as no PIN.
  if (*field && !(*field)->empty()) pin = std::move(**field);

  RotationRequest rotation;
  {
    auto lock = context.shared->lock();
    if (!lock) return write_json_error(connection, kStateUnavailable);
    GuardState& state = **lock;
    // Refreshed first, so that begin_rotation does not decide on a posture stored earlier.
    state.posture = compute_posture(state);
    // Once this grant is given, the outcome has to reach record_rotation_outcome. Do not add an
    // early return between the two.
    auto grant = begin_rotation(*lock, account, false);
    if (!grant) return write_json_error(connection, grant.error());
    rotation.testnet = state.testnet;
    rotation.slot = state.slot;
    rotation.backups = std::move(grant->backups);
    rotation.baseline = std::move(grant->baseline);
  }
  rotation.endpoints = resolve_rpc_endpoints(network_of(rotation.testnet));
  rotation.account = account;
  rotation.pin = std::move(pin);

  // Runs without the lock, on the values copied into the request.
  const Result<RotationOutcome, std::string> result = execute_rotation(rotation);
  // The PIN is dropped as soon as the rotation returns, before any wait for the lock.
  rotation.pin.reset();
  // Failures are recorded as well as successes, so this comes before the result is checked. The
  // lock ends with this statement, and the threads waiting on the shared state are woken after it.
  if (auto lock = context.shared->lock()) record_rotation_outcome(*lock, account, result);
  context.shared->notify_all();

  if (!result) return write_json_error(connection, result.error());
  nlohmann::json body = nlohmann::json::object();
  body["ok"] = true;
  body["trx"] = result->trx_id;
  return write_reply(connection, kOk, body.dump(), kJson);
}

Result<void, std::string> post_rotation_settings(GuardLock& lock, const std::string& account,
                                                 const HttpRequest& request) {
  // Read whole: a cut could turn "alert" followed by junk into "alert".
  auto mode = form_text(request.body.view(), "mode", kFormFieldMaxChars);
  if (!mode) return fail(std::move(mode.error()));
  // Never cut: a cut list could drop keys (or junk) and still read as a valid one.
  auto backups = form_text(request.body.view(), "backups", kFormFieldMaxChars);
  if (!backups) return fail(std::move(backups.error()));
  // A missing field is passed on as empty text, leaving change_rotation_settings to judge it; only
  // a field that could not be read fails earlier.
  return change_rotation_settings(lock, account, mode->value_or(std::string()),
                                  backups->value_or(std::string()));
}

}  // namespace fv
