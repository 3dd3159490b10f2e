// The two operations that use the slot's private key: signing a digest into chain signature
// text, and key agreement.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/src/result.h"
#include "core/src/secret.h"
#include "src/antelope/public_key.h"
#include "src/yubikey/p256.h"
#include "src/yubikey/transport.h"
#include "src/yubikey/yubikey_error.h"

namespace fv {

struct SignedDigest {
  std::string signature_text;  // "SIG_R1_…", always 101 characters
  PublicKey key;               // the slot key the device reported in this connection
};

// Runs inside a connection its caller opened and closes. The text is returned only after the
// signature was shown to verify under the slot's key.
Result<SignedDigest, YubiKeyError> sign_digest(const YubiKeyConnection& connection,
                                               std::uint8_t slot,
                                               std::span<const std::uint8_t, 32> digest,
                                               std::optional<std::string_view> pin);

// ECDH of the slot key with a 04 || X || Y point: the shared x coordinate, or the error's text.
Result<SecretBytes, std::string> slot_key_agreement(std::optional<std::string_view> pin,
                                                    std::uint8_t slot,
                                                    std::span<const std::uint8_t, 65> peer_point);

// Turns the device's DER signature into (recovery id, low-S signature) for the slot key.
Result<std::pair<int, EcdsaSignature>, YubiKeyError> signature_for_slot_key(
    std::span<const std::uint8_t> der, std::span<const std::uint8_t, 32> digest,
    const PublicKey& slot_key);

// "SIG_R1_" + base58(sig65 || checksum), sig65 = (31 + v) || r || s.
std::string format_signature_text(int recovery_id, const EcdsaSignature& signature);

}  // namespace fv
