/*
 * Checks how raw policy bytes turn into PIN and touch policies with printable names, and when a
 * signer counts as unattended.
 */
#include "src/yubikey/signer_info.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace fv {
namespace {

TEST(SignerInfo, PolicyBytesAndTexts) {
  struct Case {
    std::uint8_t byte;
    const char* pin;
    const char* touch;
  };
  // The two policies number their values differently: 2 is Once for the PIN but Always for touch.
  const Case cases[] = {
      {0, "Other(0)", "Other(0)"}, {1, "Never", "Never"},       {2, "Once", "Always"},
      {3, "Always", "Cached"},     {4, "Other(4)", "Other(4)"}, {255, "Other(255)", "Other(255)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pin_policy_name(pin_policy_from_byte(c.byte)), c.pin) << int(c.byte);
    EXPECT_EQ(touch_policy_name(touch_policy_from_byte(c.byte)), c.touch) << int(c.byte);
  }
  EXPECT_EQ(pin_policy_from_byte(1), kPinNever);
  EXPECT_EQ(touch_policy_from_byte(3), kTouchCached);
  // Unknown bytes keep their value, so two of them stay distinct.
  EXPECT_NE(pin_policy_from_byte(0), pin_policy_from_byte(4));
}

TEST(SignerInfo, UnattendedOnlyWhenNeitherPinNorTouch) {
  SignerInfo signer;
  signer.pin_policy = kPinNever;
  signer.touch_policy = kTouchNever;
  EXPECT_TRUE(signer_is_unattended(signer));
  signer.touch_policy = kTouchCached;
  EXPECT_FALSE(signer_is_unattended(signer));
  // An unknown PIN policy must not pass as Never, even when touch is not needed.
  signer.pin_policy = pin_policy_from_byte(0);
  signer.touch_policy = kTouchNever;
  EXPECT_FALSE(signer_is_unattended(signer));
  signer.pin_policy = kPinOnce;
  EXPECT_FALSE(signer_is_unattended(signer));
}

}  // namespace
}  // namespace fv
