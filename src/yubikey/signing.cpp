/*
 * Has the YubiKey sign a digest or compute an ECDH secret with a slot's private key. Both paths
 * read the slot metadata first, then run the PIN step that its policy calls for, then send one
 * GENERAL AUTHENTICATE command and unwrap the nested reply. A signature goes on through low-S
 * normalization and a search for the recovery id before it becomes text. Signing borrows its
 * caller's connection, while key agreement opens its own and drops it on return.
 */
#include "src/yubikey/signing.h"

#include <vector>

#include "src/antelope/base58.h"
#include "src/yubikey/slot.h"
#include "src/yubikey/tlv.h"

namespace fv {
namespace {

// The value of the first 82 item inside the first 7C item of a GENERAL AUTHENTICATE reply.
std::optional<std::span<const std::uint8_t>> general_authenticate_result(
    std::span<const std::uint8_t> data) {
  // The result is a view into the reply's bytes, so the reply must outlive it.
  auto dynamic_template = first_tlv_value(data, 0x7C);
  if (!dynamic_template) return std::nullopt;
  return first_tlv_value(*dynamic_template, 0x82);
}

// The slot's PIN policy decides; a PIN given for a Never slot is ignored.
Result<void, YubiKeyError> pin_step(const YubiKeyConnection& connection, const PinPolicy& policy,
                                    std::optional<std::string_view> pin) {
  // The policy comes from metadata read over this same connection, so a missing PIN is reported
  // here before the key command is sent.
  if (policy.kind == PinPolicyKind::Never) return {};
  if (!pin) return fail(YubiKeyError::pin_required());
  return verify_pin(connection, *pin);
}

YubiKeyError chain_signature_error(std::string_view message) {
  return YubiKeyError::signature_rejected(
      format_chain_error(ChainError{ChainErrorKind::InvalidSignature, std::string(message)}));
}

}  // namespace

std::string format_signature_text(int recovery_id, const EcdsaSignature& signature) {
  std::vector<std::uint8_t> bytes;
  // The sum is 1 header byte, 32 for r, 32 for s and 4 for the checksum.
  bytes.reserve(69);
  // The header carries the recovery id: v = 0 gives 31 and v = 3 gives 34.
  bytes.push_back(static_cast<std::uint8_t>(31 + recovery_id));
  bytes.insert(bytes.end(), signature.r.begin(), signature.r.end());
  bytes.insert(bytes.end(), signature.s.begin(), signature.s.end());
  // The checksum covers the 65 bytes gathered so far, so it must be computed before anything more
  // is appended.
  const auto checksum = compute_key_checksum(bytes, "R1");
  bytes.insert(bytes.end(), checksum.begin(), checksum.end());
  return "SIG_R1_" + base58_encode(bytes);
}

Result<std::pair<int, EcdsaSignature>, YubiKeyError> signature_for_slot_key(
    std::span<const std::uint8_t> der, std::span<const std::uint8_t, 32> digest,
    const PublicKey& slot_key) {
  auto decoded = decode_der_ecdsa(der);
  if (!decoded) return fail(chain_signature_error("not DER ECDSA"));
  // Normalizing must come before the search. Replacing s with n - s negates the curve point behind
  // the signature, which changes the matching recovery id, so an id found for the high-S form
  // would be wrong for the text.
  const EcdsaSignature signature = normalize_low_s(*decoded);
  // A recovered key equal to the slot key is also the proof that the device signed this
  // digest with that key.
  for (int v = 0; v < 4; ++v) {
    auto recovered = recover_p256_key(digest, signature, v);
    // Slot keys are held compressed, so the recovered 65-byte point is compressed before the
    // comparison. An id that yields no key, or another key, just moves the search on.
    if (recovered && compress_p256_key(*recovered) == slot_key) {
      return std::pair<int, EcdsaSignature>{v, signature};
    }
  }
  return fail(chain_signature_error("signature does not verify for this key"));
}

Result<SignedDigest, YubiKeyError> sign_digest(const YubiKeyConnection& connection,
                                               std::uint8_t slot,
                                               std::span<const std::uint8_t, 32> digest,
                                               std::optional<std::string_view> pin) {
  // This call also refuses disallowed slots and selects the PIV application, so it has to precede
  // the PIN check and the signing command.
  auto metadata = read_slot_metadata(connection, slot);
  if (!metadata) return fail(metadata.error());
  if (auto pin_ok = pin_step(connection, metadata->pin_policy, pin); !pin_ok) {
    return fail(pin_ok.error());
  }
  // A missed touch answers 6982 like a missing PIN; once the PIN was accepted in this very
  // transaction, it can only be the touch.
  const bool pin_verified = metadata->pin_policy.kind != PinPolicyKind::Never;

  // Lengths are nested: 0x20 is the 32-byte digest; 0x24 = 36 adds the empty 82 item (2) and the
  // 81 header (2); 0x26 = 38 adds the 7C header (2). The empty 82 asks the device for the result.
  // With 5 bytes of APDU header, the digest starts at index 11 and ends at 42, leaving 43 for the
  // Le byte. P1 0x11 is the P-256 algorithm, which the metadata check has already required of the
  // slot.
  std::array<std::uint8_t, 44> command = {0x00, 0x87, 0x11, slot, 0x26, 0x7C,
                                          0x24, 0x82, 0x00, 0x81, 0x20};
  std::copy(digest.begin(), digest.end(), command.begin() + 11);
  command[43] = 0x00;
  auto reply = exchange_apdu(connection, command);
  if (!reply) return fail(reply.error());
  if (reply->sw1 == 0x66) return fail(YubiKeyError::touch_timeout());
  if (reply->sw1 == 0x69 && reply->sw2 == 0x82) {
    return fail(pin_verified ? YubiKeyError::touch_timeout() : YubiKeyError::pin_required());
  }
  if (reply->sw1 == 0x69 && reply->sw2 == 0x85) return fail(YubiKeyError::touch_timeout());
  // The same two status words mean an empty slot in read_slot_metadata, so both commands report it
  // alike.
  if (reply->sw1 == 0x6A && (reply->sw2 == 0x80 || reply->sw2 == 0x88)) {
    return fail(YubiKeyError::slot_empty());
  }
  if (!reply->ok()) {
    return fail(YubiKeyError::unexpected("SIGN SW " + format_status_word(reply->sw1, reply->sw2)));
  }
  auto der = general_authenticate_result(reply->data);
  if (!der) return fail(YubiKeyError::unexpected("no signature in response"));

  // The view in der is still valid here because reply lives until the function returns.
  auto result = signature_for_slot_key(*der, digest, metadata->key);
  if (!result) return fail(result.error());
  return SignedDigest{format_signature_text(result->first, result->second), metadata->key};
}

namespace {

// Follows the order of sign_digest, with a peer point in place of the digest and the raw 32-byte
// result in place of a signature. The connection must already be open and is left open.
Result<SecretBytes, YubiKeyError> key_agreement_in(const YubiKeyConnection& connection,
                                                   std::optional<std::string_view> pin,
                                                   std::uint8_t slot,
                                                   std::span<const std::uint8_t, 65> peer_point) {
  auto metadata = read_slot_metadata(connection, slot);
  if (!metadata) return fail(metadata.error());
  if (auto pin_ok = pin_step(connection, metadata->pin_policy, pin); !pin_ok) {
    return fail(pin_ok.error());
  }

  // Built like the signing command, but item 85 carries the point: 0x41 = 65 bytes, 0x45 = 69 with
  // the two inner headers, 0x47 = 71 with the 7C header. The point fills indexes 11 to 75, and 76
  // is Le.
  std::array<std::uint8_t, 77> command = {0x00, 0x87, 0x11, slot, 0x47, 0x7C,
                                          0x45, 0x82, 0x00, 0x85, 0x41};
  std::copy(peer_point.begin(), peer_point.end(), command.begin() + 11);
  command[76] = 0x00;
  auto reply = exchange_apdu(connection, command);
  if (!reply) return fail(reply.error());
  if (reply->sw1 == 0x66) return fail(YubiKeyError::touch_timeout());
  if (reply->sw1 == 0x69 && reply->sw2 == 0x82) {
    return fail(YubiKeyError::unexpected(
        "PIN accepted, but the YubiKey refused the key step (SW 6982) — usually the touch "
        "wasn't received in time"));
  }
  if (reply->sw1 == 0x69 && reply->sw2 == 0x85) return fail(YubiKeyError::touch_timeout());
  if (reply->sw1 == 0x6A && (reply->sw2 == 0x80 || reply->sw2 == 0x88)) {
    return fail(YubiKeyError::slot_empty());
  }
  if (!reply->ok()) {
    return fail(YubiKeyError::unexpected("key agreement refused (SW " +
                                         format_status_word(reply->sw1, reply->sw2) + ")"));
  }
  // The reply holds the shared secret, or something close to it: it is SecretBytes.
  auto secret = general_authenticate_result(reply->data);
  if (!secret) return fail(YubiKeyError::unexpected("no shared secret in response"));
  // An x coordinate on P-256 is exactly 32 bytes, so any other length is refused rather than
  // padded or cut.
  if (secret->size() != 32) return fail(YubiKeyError::unexpected("shared secret is not 32 bytes"));
  // The bytes are copied out because secret only views the reply, which ends with this function.
  return SecretBytes(secret->begin(), secret->end());
}

}  // namespace

// The connection is a local, so its destructor ends the transaction and resets the card on both
// success and failure. Callers get errors as text, not as YubiKeyError.
Result<SecretBytes, std::string> slot_key_agreement(std::optional<std::string_view> pin,
                                                    std::uint8_t slot,
                                                    std::span<const std::uint8_t, 65> peer_point) {
  auto connection = connect_yubikey();
  if (!connection) return fail(yubikey_error_text(connection.error()));
  auto secret = key_agreement_in(*connection, pin, slot, peer_point);
  if (!secret) return fail(yubikey_error_text(secret.error()));
  return std::move(secret.value());
}

}  // namespace fv
