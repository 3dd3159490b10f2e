// Creating the signer's key inside the YubiKey: management-key authentication and on-device
// key generation. The only operation that stores anything on the device.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/src/result.h"
#include "core/src/secret.h"
#include "src/yubikey/signer_info.h"
#include "src/yubikey/yubikey_error.h"

namespace fv {

enum class ManagementKeyAlgorithm : std::uint8_t {
  TripleDes = 0x03,
  Aes128 = 0x08,
  Aes192 = 0x0A,
  Aes256 = 0x0C,
};

// Any id other than the three AES ids (an empty value included) is triple-DES.
ManagementKeyAlgorithm management_key_algorithm_from_id(std::optional<std::uint8_t> id);
std::size_t management_key_length(ManagementKeyAlgorithm algorithm);
std::size_t management_block_length(ManagementKeyAlgorithm algorithm);

// One raw block, no mode or padding; ManagementKeyRejected for a key or block of the wrong size.
Result<SecretBytes, YubiKeyError> management_key_cipher(ManagementKeyAlgorithm algorithm,
                                                        std::span<const std::uint8_t> key,
                                                        std::span<const std::uint8_t> data,
                                                        bool encrypt);

// Hex text with any Unicode white space and ':' between the digits: 1 to 32 bytes.
std::optional<SecretBytes> parse_management_key(std::string_view text);

// Never overwrites a key and never changes PIN, PUK or management key. Without a caller's key
// the device's published factory default is used while the device reports it unchanged.
Result<SignerInfo, YubiKeyError> setup_slot_key(
    std::uint8_t slot, std::optional<std::span<const std::uint8_t>> management_key,
    bool unattended);

}  // namespace fv
