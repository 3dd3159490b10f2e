/*
 * Creates a P-256 key inside a YubiKey slot and returns its public half with its policies.
 * setup_slot_key opens one connection and setup_in runs every step on it: confirm the slot is
 * empty, learn the state of the management key, choose a key, authenticate, generate, then read
 * the slot back. That order is required, because the device accepts the generate command only
 * after authentication. The helpers below supply key lengths, block sizes, a single-block cipher
 * and the parser for typed keys.
 */
#include "src/yubikey/key_setup.h"

#include <array>

#include <openssl/evp.h>

#include "core/src/hex.h"
#include "core/src/openssl_ptr.h"
#include "core/src/secret.h"
#include "src/base/random.h"
#include "src/base/utf8.h"
#include "src/yubikey/p256.h"
#include "src/yubikey/slot.h"
#include "src/yubikey/tlv.h"
#include "src/yubikey/transport.h"

#ifndef FV_PIV_FACTORY_MANAGEMENT_KEY
#error "FV_PIV_FACTORY_MANAGEMENT_KEY must be set by the build"
#endif

namespace fv {
namespace {

// Names the management key in both the metadata request and the authentication commands.
constexpr std::uint8_t kManagementKeyRef = 0x9B;

// ECB is chosen because each call handles exactly one block, so there is no chaining and no IV.
// The last return covers a value outside the enumerators and agrees with
// management_key_algorithm_from_id, which also falls back to triple-DES.
const char* cipher_name(ManagementKeyAlgorithm algorithm) {
  switch (algorithm) {
    case ManagementKeyAlgorithm::TripleDes:
      return "DES-EDE3-ECB";
    case ManagementKeyAlgorithm::Aes128:
      return "AES-128-ECB";
    case ManagementKeyAlgorithm::Aes192:
      return "AES-192-ECB";
    case ManagementKeyAlgorithm::Aes256:
      return "AES-256-ECB";
  }
  return "DES-EDE3-ECB";
}

void factory_management_key(SecretBytes& out) {
  // Kept as build-time text so the value lives in one place; decoded only when needed.
  auto parsed = parse_management_key(FV_PIV_FACTORY_MANAGEMENT_KEY);
  // If the text does not parse, the output stays as it was. In setup_in that means empty, and the
  // length check there then rejects it.
  if (parsed) out.swap(*parsed);
}

// The defaults are the cautious case: with factory_value false, setup_in refuses to go on unless
// the caller supplied a key.
struct ManagementKeyState {
  ManagementKeyAlgorithm algorithm = ManagementKeyAlgorithm::TripleDes;
  bool factory_value = false;
};

ManagementKeyState read_management_key_state(const ApduReply& reply) {
  ManagementKeyState state;
  if (!reply.ok()) return state;  // unknown: triple-DES, and treated as changed
  // For example, the data 01 01 0A 05 01 01 gives AES-192 with the factory value still in place.
  // Items with other tags are skipped.
  for (const TlvItem& item : parse_tlv(reply.data)) {
    if (item.tag == 0x01) {
      // The last algorithm item wins; an empty one means triple-DES again.
      state.algorithm = item.value.empty() ? ManagementKeyAlgorithm::TripleDes
                                           : management_key_algorithm_from_id(item.value[0]);
    } else if (item.tag == 0x05) {
      state.factory_value = !item.value.empty() && item.value[0] == 0x01;
    }
  }
  return state;
}

// Proves the key in both directions. The device sends an encrypted witness, which is returned
// decrypted to show that this side holds the key; a random challenge goes along with it, and the
// device must return that encrypted. Success leaves the connection authenticated for the generate
// command.
Result<void, YubiKeyError> authenticate_management_key(const YubiKeyConnection& connection,
                                                       ManagementKeyAlgorithm algorithm,
                                                       std::span<const std::uint8_t> key) {
  const std::uint8_t id = static_cast<std::uint8_t>(algorithm);
  const std::size_t n = management_block_length(algorithm);

  // An empty 0x80 item inside the 0x7C template asks the device to produce a witness.
  const std::array<std::uint8_t, 9> witness_request = {
      0x00, 0x87, id, kManagementKeyRef, 0x04, 0x7C, 0x02, 0x80, 0x00};
  auto witness_reply = exchange_apdu(connection, witness_request);
  if (!witness_reply) return fail(witness_reply.error());
  if (!witness_reply->ok()) {
    return fail(YubiKeyError::unexpected(
        "mgmt witness SW " + format_status_word(witness_reply->sw1, witness_reply->sw2)));
  }
  auto dynamic_template = first_tlv_value(witness_reply->data, 0x7C);
  auto witness = dynamic_template ? first_tlv_value(*dynamic_template, 0x80) : std::nullopt;
  // The witness must be exactly one cipher block, since it is decrypted as one and the length
  // bytes below are computed from n.
  if (!witness || witness->size() != n) {
    return fail(YubiKeyError::unexpected("no management witness"));
  }

  auto decrypted = management_key_cipher(algorithm, key, *witness, false);
  if (!decrypted) return fail(decrypted.error());
  const SecretBytes w = std::move(decrypted.value());

  SecretBytes challenge(n);
  // Failure has to stop here: with a predictable challenge, the device's answer would no longer
  // prove that it holds the key.
  if (!fill_random(challenge)) {
    return fail(
        YubiKeyError::unexpected("no secure randomness available from the operating system"));
  }

  // The template holds two items of n bytes with two header bytes each, so 2n + 4; its own header
  // makes the command data 2n + 6. For triple-DES (n = 8) that is 20 and 22, for AES (n = 16) 36
  // and 38, all small enough for one-byte lengths.
  SecretBytes response = {0x00,
                          0x87,
                          id,
                          kManagementKeyRef,
                          static_cast<std::uint8_t>(2 * n + 6),
                          0x7C,
                          static_cast<std::uint8_t>(2 * n + 4),
                          0x80,
                          static_cast<std::uint8_t>(n)};
  response.insert(response.end(), w.begin(), w.end());
  response.push_back(0x81);
  response.push_back(static_cast<std::uint8_t>(n));
  response.insert(response.end(), challenge.begin(), challenge.end());

  auto auth_reply = exchange_apdu(connection, response);
  if (!auth_reply) return fail(auth_reply.error());
  const std::uint8_t sw1 = auth_reply->sw1;
  const std::uint8_t sw2 = auth_reply->sw2;
  // These status words are taken to mean a wrong key, so the operator hears that the key was
  // rejected. Other failures are reported with their status word.
  if (sw1 == 0x63 || (sw1 == 0x69 && sw2 == 0x82) || (sw1 == 0x6A && sw2 == 0x80)) {
    return fail(YubiKeyError::management_key_rejected());
  }
  if (!auth_reply->ok()) {
    return fail(YubiKeyError::unexpected("mgmt auth SW " + format_status_word(sw1, sw2)));
  }
  auto answer_template = first_tlv_value(auth_reply->data, 0x7C);
  auto answer = answer_template ? first_tlv_value(*answer_template, 0x82) : std::nullopt;
  // A success status without the 0x82 answer is no proof, so it counts as a rejected key.
  if (!answer) return fail(YubiKeyError::management_key_rejected());

  auto expected = management_key_cipher(algorithm, key, challenge, true);
  if (!expected) return fail(expected.error());
  // Only a device that holds the key can answer our challenge.
  if (!equal_constant_time(answer->data(), answer->size(), expected->data(), expected->size())) {
    return fail(YubiKeyError::unexpected("YubiKey failed to prove the management key"));
  }
  return {};
}

Result<SignerInfo, YubiKeyError> setup_in(const YubiKeyConnection& connection, std::uint8_t slot,
                                          std::optional<std::span<const std::uint8_t>> given_key,
                                          bool unattended) {
  // The slot is checked here as well, so the rule holds for callers of setup_slot_key that did not
  // check it themselves.
  if (auto allowed = check_slot_allowed(slot); !allowed) return fail(allowed.error());

  auto existing = read_slot_metadata(connection, slot);
  // Readable metadata means the slot already holds a key. Only an explicit SlotEmpty lets the flow
  // continue; any other error stops it, so a slot in an unknown state is not written to.
  if (existing) return fail(YubiKeyError::slot_occupied());
  if (existing.error().kind != YubiKeyErrorKind::SlotEmpty) return fail(existing.error());

  // The raw commands from here on go to whichever application is selected, so PIV has to be
  // selected first.
  if (auto selected = select_piv(connection); !selected) return fail(selected.error());

  const std::array<std::uint8_t, 5> key_metadata = {0x00, 0xF7, 0x00, kManagementKeyRef, 0x00};
  auto metadata_reply = exchange_apdu(connection, key_metadata);
  // Only a transport failure ends the flow here. A device that answers with an error status is
  // handled as having a changed key of unknown type.
  if (!metadata_reply) return fail(metadata_reply.error());
  const ManagementKeyState state = read_management_key_state(*metadata_reply);

  SecretBytes key;
  // A caller's key takes precedence, even if the device reports the factory value. Without one,
  // the factory key is used only for triple-DES and AES-192, the two types with 24-byte keys; the
  // other types are reported as changed, which makes the caller ask for a key.
  if (given_key) {
    key.assign(given_key->begin(), given_key->end());
  } else if (!state.factory_value) {
    return fail(YubiKeyError::management_key_changed());
  } else if (state.algorithm == ManagementKeyAlgorithm::TripleDes ||
             state.algorithm == ManagementKeyAlgorithm::Aes192) {
    factory_management_key(key);
  } else {
    return fail(YubiKeyError::management_key_changed());
  }
  // Catches a typed key of the wrong length before anything is sent, for example 16 bytes for a
  // triple-DES device. It also catches a factory key that could not be parsed.
  if (key.size() != management_key_length(state.algorithm)) {
    return fail(YubiKeyError::management_key_rejected());
  }

  if (auto authenticated = authenticate_management_key(connection, state.algorithm, key);
      !authenticated) {
    return fail(authenticated.error());
  }

  // For the PIN 0x01 is never and 0x03 always; for touch 0x01 is never and 0x02 always. The two
  // scales differ, so the values can't be shared.
  const std::uint8_t pin_policy = unattended ? 0x01 : 0x03;
  const std::uint8_t touch_policy = unattended ? 0x01 : 0x02;
  // The 0xAC template holds three items of three bytes: algorithm, PIN policy and touch policy.
  // That gives 9, and with the template's own header 0x0B. Adding an item means changing both
  // lengths.
  const std::array<std::uint8_t, 17> generate = {0x00,       0x47, 0x00, slot,         0x0B, 0xAC,
                                                 0x09,       0x80, 0x01, 0x11,         0xAA, 0x01,
                                                 pin_policy, 0xAB, 0x01, touch_policy, 0x00};
  auto generated = exchange_apdu(connection, generate);
  if (!generated) return fail(generated.error());
  // Once this succeeds the key exists in the slot, and an error further down does not remove it.
  if (!generated->ok()) {
    return fail(YubiKeyError::unexpected("generate SW " +
                                         format_status_word(generated->sw1, generated->sw2)));
  }

  // The reply is searched as bytes for the point marker, not parsed as TLV.
  const SecretBytes& data = generated->data;
  std::optional<std::size_t> marker;
  // The marker is tag 0x86, length 0x41 (65) and 0x04, the first byte of an uncompressed point.
  // Writing the bound as i + 3 avoids an unsigned underflow on replies shorter than three bytes.
  for (std::size_t i = 0; i + 3 <= data.size(); ++i) {
    if (data[i] == 0x86 && data[i + 1] == 0x41 && data[i + 2] == 0x04) {
      marker = i;
      break;
    }
  }
  if (!marker) return fail(YubiKeyError::unexpected("no public key returned"));
  // Two header bytes and 65 point bytes must follow from the marker on. With the marker at index
  // 3, the reply needs at least 70 bytes and the point starts at index 5.
  if (data.size() < *marker + 67) return fail(YubiKeyError::unexpected("short public key"));
  const std::span<const std::uint8_t, 65> point(data.data() + *marker + 2, 65);
  if (!is_valid_p256_point(point)) {
    return fail(YubiKeyError::unexpected("generated key not on P-256"));
  }
  const PublicKey new_key = compress_p256_key(point);

  // Reading the slot again confirms that it holds the key just generated. The policies returned to
  // the caller are those the device reports, not those requested.
  auto read_back = read_slot_metadata(connection, slot);
  if (!read_back) return fail(read_back.error());
  if (read_back->key != new_key) {
    return fail(YubiKeyError::unexpected("slot key doesn't match the generated key"));
  }
  return SignerInfo{read_back->key, read_back->pin_policy, read_back->touch_policy};
}

}  // namespace

// An empty optional compares unequal to each id and so reaches the last return.
ManagementKeyAlgorithm management_key_algorithm_from_id(std::optional<std::uint8_t> id) {
  if (id == 0x08) return ManagementKeyAlgorithm::Aes128;
  if (id == 0x0A) return ManagementKeyAlgorithm::Aes192;
  if (id == 0x0C) return ManagementKeyAlgorithm::Aes256;
  return ManagementKeyAlgorithm::TripleDes;
}

// Lengths are in bytes. Triple-DES and AES-192 share 24, which lets the same factory key serve
// both.
std::size_t management_key_length(ManagementKeyAlgorithm algorithm) {
  switch (algorithm) {
    case ManagementKeyAlgorithm::TripleDes:
      return 24;
    case ManagementKeyAlgorithm::Aes128:
      return 16;
    case ManagementKeyAlgorithm::Aes192:
      return 24;
    case ManagementKeyAlgorithm::Aes256:
      return 32;
  }
  return 24;
}

// The block size also fixes the length of the witness and the challenge in
// authenticate_management_key.
std::size_t management_block_length(ManagementKeyAlgorithm algorithm) {
  return algorithm == ManagementKeyAlgorithm::TripleDes ? 8 : 16;
}

Result<SecretBytes, YubiKeyError> management_key_cipher(ManagementKeyAlgorithm algorithm,
                                                        std::span<const std::uint8_t> key,
                                                        std::span<const std::uint8_t> data,
                                                        bool encrypt) {
  // OpenSSL takes the key as a bare pointer and reads as many bytes as the cipher needs, so the
  // length must be checked before the call.
  if (key.size() != management_key_length(algorithm) ||
      data.size() != management_block_length(algorithm)) {
    return fail(YubiKeyError::management_key_rejected());
  }
  OpenSslPtr<EVP_CIPHER> cipher(EVP_CIPHER_fetch(nullptr, cipher_name(algorithm), nullptr));
  OpenSslPtr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  if (!cipher || !ctx) return fail(YubiKeyError::management_key_rejected());
  // The extra 32 bytes give the cipher room beyond the one block expected.
  SecretBytes out(data.size() + 32);
  int length = 0;
  // Padding must be off: with it, decryption would hold back the last block until a final call.
  // Without it, one update yields the whole block, which the length comparison confirms, and no
  // final call is needed.
  if (EVP_CipherInit_ex2(ctx.get(), cipher.get(), key.data(), nullptr, encrypt ? 1 : 0, nullptr) !=
          1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), out.data(), &length, data.data(),
                       static_cast<int>(data.size())) != 1 ||
      static_cast<std::size_t>(length) != data.size()) {
    return fail(YubiKeyError::management_key_rejected());
  }
  out.resize(data.size());
  return out;
}

std::optional<SecretBytes> parse_management_key(std::string_view text) {
  SecretString digits;
  // Joins the pieces between separators, so "01:02 0a" becomes "01020a" and then three bytes.
  for (std::string_view piece : split_on_white_space(text, ':')) digits.append(piece);
  // Whether the length suits the device's algorithm isn't known here; setup_in compares it later.
  if (digits.size() < 2 || digits.size() > 64 || digits.size() % 2 != 0) return std::nullopt;
  SecretBytes bytes(digits.size() / 2);
  if (!decode_hex(digits.view(), bytes)) return std::nullopt;
  return bytes;
}

Result<SignerInfo, YubiKeyError> setup_slot_key(
    std::uint8_t slot, std::optional<std::span<const std::uint8_t>> management_key,
    bool unattended) {
  // One connection spans the whole of setup_in, because the authentication it performs has to hold
  // for the generate command. It is released when this function returns.
  auto connection = connect_yubikey();
  if (!connection) return fail(connection.error());
  auto result = setup_in(*connection, slot, management_key, unattended);
  return result;
}

}  // namespace fv
