/*
 * Carries out a key rotation from reading the YubiKey to broadcasting the signed transaction.
 * execute_rotation reads the signer's key, then the account and the chain info, checks the chain
 * id, plans, packs, signs and sends, and it stops at the first step that fails. Nothing reaches
 * push_transaction before the signature has been made and its key compared with the one planned
 * for. The helpers go through the endpoints in order and keep the last error for the message; no
 * state outlives a call.
 */
#include "src/rotate/execute_rotation.h"

#include <algorithm>
#include <variant>

#include "core/src/hex.h"
#include "src/base/text.h"
#include "src/base/utf8.h"
#include "src/guard/guard_state.h"
#include "src/yubikey/signing.h"
#include "src/yubikey/slot.h"
#include "src/yubikey/transport.h"

namespace fv {
namespace {

std::string transport_error(const std::string& endpoint, const std::string& description) {
  return endpoint + ": " + first_chars(description, kTransportErrorChars);
}

// The chain's own words for a rejection, cleaned of control characters.
std::string rejection_message(const HttpResponse& response) {
  // Stays null unless the whole body arrived as valid UTF-8 and parses as JSON; the generic
  // message below is then used.
  nlohmann::json body = nullptr;
  if (!response.body_failed && response.body_complete && is_valid_utf8(response.body)) {
    // The last argument turns parse exceptions off, so bad JSON comes back as a discarded value.
    body = nlohmann::json::parse(response.body, nullptr, false);
    if (body.is_discarded()) body = nullptr;
  }
  std::string message = "chain rejected the transaction";
  if (body.is_object()) {
    const auto error = body.find("error");
    if (error != body.end() && error->is_object()) {
      const auto details = error->find("details");
      const auto what = error->find("what");
      // The first detail is preferred to the general text. For
      // {"error":{"what":"A","details":[{"message":"B"}]}} the message is B; with an empty details
      // list it is A. Each type is checked before use, since get<std::string>() throws on anything
      // but a string.
      if (details != error->end() && details->is_array() && !details->empty() &&
          details->front().is_object() && details->front().contains("message") &&
          details->front()["message"].is_string()) {
        message = details->front()["message"].get<std::string>();
      } else if (what != error->end() && what->is_string()) {
        message = what->get<std::string>();
      }
    }
  }
  return sanitize_text(message, kRejectionChars);
}

// Lowercases first, so "Duplicate transaction" matches as well.
bool mentions_duplicate(std::string_view message) {
  return ascii_lower(message).find("duplicate") != std::string::npos;
}

// Signs inside one PC/SC transaction on the one attached YubiKey.
Result<SignedDigest, YubiKeyError> sign_on_yubikey(std::uint8_t slot,
                                                   std::span<const std::uint8_t, 32> digest,
                                                   const std::optional<SecretString>& pin) {
  auto connection = connect_yubikey();
  if (!connection) return fail(connection.error());
  // The view points into the caller's `pin`, which lives until this function returns, so the PIN
  // is not copied here. It stays empty when no PIN was given.
  std::optional<std::string_view> pin_text;
  if (pin) pin_text = pin->view();
  auto signed_digest = sign_digest(*connection, slot, digest, pin_text);
  return signed_digest;
}

}  // namespace

// Returns the first reply that parses as JSON. A transport error, a status of 400 or more and an
// unreadable body each move on to the next endpoint, so the caller sees just the last failure, or
// "no endpoints" for an empty list. The fields are not checked here; execute_rotation has
// read_chain_info do that.
Result<nlohmann::json, std::string> fetch_chain_info(const HttpAgent& agent,
                                                     const EndpointList& endpoints) {
  std::string last_error = "no endpoints";
  // Sets the limit for a successful body and keeps the default for an error body, which is not
  // read here.
  const HttpBodyCaps caps{kGetInfoBodyCap, HttpBodyCaps{}.error_body};
  for (const std::string& endpoint : endpoints) {
    HttpResult result = http_get(agent, endpoint + "/v1/chain/get_info", caps);
    if (auto* failure = std::get_if<HttpTransportError>(&result)) {
      last_error = transport_error(endpoint, failure->description);
      continue;
    }
    const auto& response = std::get<HttpResponse>(result);
    if (response.status >= 400) {
      last_error = transport_error(endpoint, "HTTP " + std::to_string(response.status));
      continue;
    }
    // A failed, cut or non-UTF-8 body is never parsed.
    if (!response.body_failed && response.body_complete && is_valid_utf8(response.body)) {
      nlohmann::json reply = nlohmann::json::parse(response.body, nullptr, false);
      if (!reply.is_discarded()) return reply;
    }
    last_error = endpoint + ": unreadable get_info";
  }
  return fail(std::move(last_error));
}

Result<std::vector<std::uint8_t>, std::string> pack_rotation_transaction(const ChainInfo& info,
                                                                         const RotationPlan& plan) {
  auto account = parse_chain_name(plan.account);
  auto owner = parse_chain_name("owner");
  auto active = parse_chain_name("active");
  auto eosio = parse_chain_name("eosio");
  auto updateauth = parse_chain_name("updateauth");
  // All five results are checked before any is dereferenced below. The account is the one name
  // that comes from the plan; the others are constants.
  for (const auto* name : {&account, &owner, &active, &eosio, &updateauth}) {
    if (!name->ok()) return fail(format_chain_error(name->error()));
  }
  std::vector<ChainAction> actions;
  // The active permission is changed only when the plan holds a new one, so the transaction has
  // one or two updateauth actions, with owner last. Each names the account's owner permission as
  // its authorisation.
  if (plan.active) {
    actions.push_back(ChainAction{*eosio, *updateauth, *account, *owner,
                                  pack_updateauth_data(*account, *active, *owner, *plan.active)});
  }
  // Owner is the root permission and has no parent, hence 0, while active above is given owner as
  // its parent.
  actions.push_back(ChainAction{*eosio, *updateauth, *account, *owner,
                                pack_updateauth_data(*account, *owner, 0, plan.owner)});
  return pack_transaction(info, actions);
}

// Sends the same body to one endpoint after another until one answers. Only a transport error
// leads to the next endpoint: a status below 400 is success, and any other answer ends the loop as
// a rejection, unlike in fetch_chain_info.
Result<void, std::string> broadcast_transaction(const HttpAgent& agent,
                                                const EndpointList& endpoints,
                                                const std::string& body) {
  std::string last_error = "no endpoints";
  // Here the error limit is the one set, because rejection_message needs the error body; a
  // successful body is not looked at.
  const HttpBodyCaps caps{HttpBodyCaps{}.success_body, kPushErrorBodyCap};
  for (const std::string& endpoint : endpoints) {
    HttpResult result = http_post_json(agent, endpoint + "/v1/chain/push_transaction", body, caps);
    if (auto* failure = std::get_if<HttpTransportError>(&result)) {
      last_error = transport_error(endpoint, failure->description);
      continue;
    }
    const auto& response = std::get<HttpResponse>(result);
    if (response.status < 400) return {};
    const std::string message = rejection_message(response);
    // An earlier endpoint may have taken the transaction although its reply was lost. The next one
    // then reports a duplicate, which means that the transaction was already delivered, so it
    // counts as sent.
    if (mentions_duplicate(message)) return {};
    return fail("chain rejected the rotation (HTTP " + std::to_string(response.status) +
                "): " + message);
  }
  return fail("could not reach any endpoint to broadcast — " + last_error);
}

// Turns each outcome of read_account other than a found account into an error text. `fresh`
// affects only the wording of two of those texts.
Result<nlohmann::json, std::string> read_account_reply(const HttpAgent& agent,
                                                       const EndpointList& endpoints,
                                                       const std::string& account, bool testnet,
                                                       bool fresh) {
  AccountRead read = read_account(agent, endpoints, 0, account);
  if (std::holds_alternative<AccountNotFound>(read)) {
    return fail("@" + account + " does not exist on " + std::string(network_label(testnet)));
  }
  if (const auto* unreachable = std::get_if<AccountUnreachable>(&read)) {
    return fail("could not read @" + account + (fresh ? " fresh" : "") + " from the chain — " +
                unreachable->message);
  }
  // Nothing is planned or signed from part of an account.
  if (const auto* too_large = std::get_if<AccountTooLarge>(&read)) {
    return fail("could not read @" + account + (fresh ? " fresh" : "") + " from the chain — " +
                too_large->endpoint + ": " + std::string(kReplyTooLarge));
  }
  // std::get throws for any other alternative, so a new outcome of read_account needs its own
  // check above.
  return std::move(std::get<AccountFound>(read).reply);
}

Result<RotationOutcome, std::string> execute_rotation(const RotationRequest& request) {
  const HttpAgent agent = build_chain_agent();
  const std::string label(network_label(request.testnet));

  // Read before any endpoint is asked, so a missing YubiKey or key ends the rotation without
  // network traffic. The key found here goes into the plan and is compared again after signing.
  auto signer = read_signer(request.slot);
  if (!signer) return fail(yubikey_error_text(signer.error()));

  auto account_reply =
      read_account_reply(agent, request.endpoints, request.account, request.testnet, true);
  if (!account_reply) return fail(account_reply.error());
  const nlohmann::json& reply = *account_reply;

  auto info_reply = fetch_chain_info(agent, request.endpoints);
  if (!info_reply) return fail(info_reply.error());
  auto info = read_chain_info(*info_reply);
  if (!info) return fail(format_chain_error(info.error()));

  // Compares the chain id as hex text with the one expected for the chosen network, before
  // anything is planned or signed. The id is also part of the signing digest, so a signature made
  // for one chain does not fit another. The error shows the first 12 of its 64 digits.
  const std::string reported = hex_encode_32(info->chain_id);
  if (reported != public_chain_id(network_of(request.testnet))) {
    return fail("endpoint reports chain " + reported.substr(0, 12) +
                "… but Ferrovantis was started for " + label + " — refusing to sign");
  }

  auto plan = plan_rotation(reply, request.account, signer->key, request.backups, request.baseline);
  if (!plan) return fail(plan.error());
  auto packed = pack_rotation_transaction(*info, *plan);
  if (!packed) return fail(packed.error());
  // The digest covers exactly the bytes in `packed`, which are also the ones sent; changing them
  // after this point would make the signature invalid.
  const auto digest = transaction_signing_digest(info->chain_id, *packed);

  auto signed_digest = sign_on_yubikey(request.slot, digest, request.pin);
  if (!signed_digest) return fail(yubikey_error_text(signed_digest.error()));
  // Signing opens its own connection, so another YubiKey may have been plugged in since
  // read_signer. Its signature would come from a key the plan was not made for, so it is dropped
  // before the broadcast.
  if (!(signed_digest->key == signer->key)) {
    return fail(std::string("the YubiKey changed between reading and signing — nothing was sent"));
  }

  // Computed from the packed bytes instead of the chain's reply, so the id is known even when an
  // endpoint answers that the transaction is a duplicate.
  const std::string trx_id = transaction_id(*packed);
  const std::string body = push_transaction_body(*packed, signed_digest->signature_text);
  if (auto sent = broadcast_transaction(agent, request.endpoints, body); !sent) {
    return fail(sent.error());
  }
  // Moving out of the plan is fine here, as packing was its last use.
  return RotationOutcome{trx_id, std::move(plan->expected), std::move(plan->removing),
                         std::move(plan->manual)};
}

}  // namespace fv
