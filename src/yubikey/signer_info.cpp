/*
 * Maps the policy bytes of slot metadata to typed values, turns those into display text, and tells
 * whether a slot signs without the operator. A byte with no known meaning is kept in the Other
 * kind, so its text can still show it: byte 7 gives "Other(7)".
 */
#include "src/yubikey/signer_info.h"

namespace fv {

PinPolicy pin_policy_from_byte(std::uint8_t byte) {
  switch (byte) {
    case 1:
      return kPinNever;
    case 2:
      return kPinOnce;
    case 3:
      return kPinAlways;
    default:
      return PinPolicy{PinPolicyKind::Other, byte};
  }
}

TouchPolicy touch_policy_from_byte(std::uint8_t byte) {
  switch (byte) {
    case 1:
      return kTouchNever;
    case 2:
      return kTouchAlways;
    case 3:
      return kTouchCached;
    default:
      return TouchPolicy{TouchPolicyKind::Other, byte};
  }
}

std::string pin_policy_name(const PinPolicy& policy) {
  switch (policy.kind) {
    case PinPolicyKind::Never:
      return "Never";
    case PinPolicyKind::Once:
      return "Once";
    case PinPolicyKind::Always:
      return "Always";
    case PinPolicyKind::Other:
      break;
  }
  return "Other(" + std::to_string(policy.other_byte) + ")";
}

std::string touch_policy_name(const TouchPolicy& policy) {
  switch (policy.kind) {
    case TouchPolicyKind::Never:
      return "Never";
    case TouchPolicyKind::Always:
      return "Always";
    case TouchPolicyKind::Cached:
      return "Cached";
    case TouchPolicyKind::Other:
      break;
  }
  return "Other(" + std::to_string(policy.other_byte) + ")";
}

bool signer_is_unattended(const SignerInfo& signer) {
  // Both kinds must be exactly Never. An Other policy or a Cached touch counts as attended,
  // because nothing here shows that such a slot signs alone.
  return signer.pin_policy.kind == PinPolicyKind::Never &&
         signer.touch_policy.kind == TouchPolicyKind::Never;
}

}  // namespace fv
