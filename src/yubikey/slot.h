// The program's PIV slot, the slot rule, slot metadata, the PIN check that can never lock the
// device, and the two read-only probes built on them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/src/result.h"
#include "src/antelope/public_key.h"
#include "src/yubikey/signer_info.h"
#include "src/yubikey/transport.h"
#include "src/yubikey/yubikey_error.h"

namespace fv {

inline constexpr std::uint8_t kAlgorithmEccP256 = 0x11;

struct SlotKeyInfo {
  PublicKey key;  // R1
  bool generated = false;
  PinPolicy pin_policy;
  TouchPolicy touch_policy;
  std::uint8_t slot = 0;
};

struct PinStatus {
  bool verified = false;
  std::uint8_t tries_left = 0;  // meaningful only when not verified
};

std::uint8_t piv_slot_from_env();
// The same rule over a given value; nullopt-free: every text maps to a slot.
std::uint8_t parse_piv_slot(std::optional<std::string_view> value);
// The slot a FERROVANTIS_PIV_SLOT text names; none when it names none (the default slot serves
// then).
std::optional<std::uint8_t> read_piv_slot_text(std::string_view value);

// 9A, 9C, 9D and 9E: the standard PIV slots, never used whatever the range says.
bool is_reserved_slot(std::uint8_t slot);
inline constexpr std::uint8_t kLowestAllowedSlot = 0x82;
inline constexpr std::uint8_t kHighestAllowedSlot = 0x95;
Result<void, YubiKeyError> check_slot_allowed(std::uint8_t slot);

// Reads a successful GET METADATA reply's data for a slot.
Result<SlotKeyInfo, YubiKeyError> parse_slot_metadata(std::span<const std::uint8_t> data,
                                                      std::uint8_t slot);

Result<SlotKeyInfo, YubiKeyError> read_slot_metadata(const YubiKeyConnection& connection,
                                                     std::uint8_t slot);
Result<PinStatus, YubiKeyError> read_pin_status(const YubiKeyConnection& connection);
// The PIN is never sent when 0 or 1 tries are left, and never retried.
Result<void, YubiKeyError> verify_pin(const YubiKeyConnection& connection, std::string_view pin);

Result<SignerInfo, YubiKeyError> read_signer(std::uint8_t slot);
// The slot key as 04 || X || Y, or the error's text.
Result<std::array<std::uint8_t, 65>, std::string> read_slot_point(std::uint8_t slot);

}  // namespace fv
