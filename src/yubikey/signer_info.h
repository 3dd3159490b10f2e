// The YubiKey signer as the guard keeps it: the slot key and its PIN and touch policies.
#pragma once

#include <cstdint>
#include <string>

#include "src/antelope/public_key.h"

namespace fv {

// The PIV slot of the signer's key when no setting names another.
inline constexpr std::uint8_t kDefaultSignerSlot = 0x82;

enum class PinPolicyKind : std::uint8_t { Never, Once, Always, Other };
enum class TouchPolicyKind : std::uint8_t { Never, Always, Cached, Other };

// A slot's PIN policy. `other_byte` holds the device's byte only for Other (0 is the device's
// default policy, which the device does not name).
struct PinPolicy {
  PinPolicyKind kind = PinPolicyKind::Other;
  std::uint8_t other_byte = 0;
  bool operator==(const PinPolicy&) const = default;
};

struct TouchPolicy {
  TouchPolicyKind kind = TouchPolicyKind::Other;
  std::uint8_t other_byte = 0;
  bool operator==(const TouchPolicy&) const = default;
};

inline constexpr PinPolicy kPinNever{PinPolicyKind::Never, 0};
inline constexpr PinPolicy kPinOnce{PinPolicyKind::Once, 0};
inline constexpr PinPolicy kPinAlways{PinPolicyKind::Always, 0};
inline constexpr TouchPolicy kTouchNever{TouchPolicyKind::Never, 0};
inline constexpr TouchPolicy kTouchAlways{TouchPolicyKind::Always, 0};
inline constexpr TouchPolicy kTouchCached{TouchPolicyKind::Cached, 0};

// Metadata bytes: PIN 1 Never, 2 Once, 3 Always; touch 1 Never, 2 Always, 3 Cached.
PinPolicy pin_policy_from_byte(std::uint8_t byte);
TouchPolicy touch_policy_from_byte(std::uint8_t byte);

// Display texts: "Never", "Once", "Always", "Cached", "Other(0)".
std::string pin_policy_name(const PinPolicy& policy);
std::string touch_policy_name(const TouchPolicy& policy);

struct SignerInfo {
  PublicKey key;  // always R1
  PinPolicy pin_policy;
  TouchPolicy touch_policy;
  bool operator==(const SignerInfo&) const = default;
};

// Only a slot that asks for neither PIN nor touch can sign without the operator.
bool signer_is_unattended(const SignerInfo& signer);

}  // namespace fv
