/*
 * Pins down how a PIV slot is chosen, refused and described. The slot number comes from an
 * environment variable with 0x82 as the fallback, a range rule decides whether it may be used, and
 * a metadata reply is parsed into a key, policies and origin. The parser tests build replies from
 * hex text around one shared curve point, so each case differs in a few bytes. The environment
 * variables set here belong to the whole process.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "src/yubikey/p256.h"
#include "src/yubikey/slot.h"
#include "tests/yubikey/error_printer.h"
#include "tests/yubikey/test_bytes.h"

namespace fv {
namespace {

using test::hex;

// The P-256 base point: a valid key for metadata replies.
constexpr const char* kGeneratorPoint =
    "04 6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296"
    "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5";

TEST(PivSlotFromEnv, Table) {
  struct Case {
    const char* value;  // nullptr: unset
    std::uint8_t slot;
  };
  // Text that does not give a one-byte number falls back to 0x82: "100" is 0x100, too large, and
  // "8 3" has a space inside. Outer white space is trimmed, even the no-break space C2 A0. The
  // lower-case 0x prefix may repeat and a plus may follow it, but "+0x83" fails because the sign
  // comes before the prefix.
  const std::vector<Case> cases = {
      {nullptr, 0x82},
      {"", 0x82},
      {"zz", 0x82},
      {"0X83", 0x82},
      {"100", 0x82},
      {"-1", 0x82},
      {"+", 0x82},
      {"-", 0x82},
      {"0x", 0x82},
      {"83", 0x83},
      {"0x83", 0x83},
      {"  0x83\t\n", 0x83},
      {"0x0x83", 0x83},
      {"+83", 0x83},
      {"9a", 0x9A},
      {"9A", 0x9A},
      {"0xff", 0xFF},
      {"00083", 0x83},
      {"0x+83", 0x83},
      {"+0x83", 0x82},
      {"8 3", 0x82},
      {"\xC2\xA0"
       "83",
       0x83},
  };
  for (const auto& c : cases) {
    if (c.value) {
      setenv("FERROVANTIS_PIV_SLOT", c.value, 1);
    } else {
      unsetenv("FERROVANTIS_PIV_SLOT");
    }
    EXPECT_EQ(piv_slot_from_env(), c.slot) << (c.value ? c.value : "(unset)");
  }
  setenv("FERROVANTIS_PIV_SLOT",
         "\xFF"
         "83",
         1);  // not valid Unicode
  EXPECT_EQ(piv_slot_from_env(), 0x82);
  unsetenv("FERROVANTIS_PIV_SLOT");
}

TEST(SlotRule, AllowsOnlyTheRetiredKeyManagementSlots) {
  // The counter must be an int: a std::uint8_t would wrap from 0xFF to 0 and the loop would not
  // end.
  for (int slot = 0; slot <= 0xFF; ++slot) {
    const bool allowed = slot >= 0x82 && slot <= 0x95;
    auto result = check_slot_allowed(static_cast<std::uint8_t>(slot));
    EXPECT_EQ(result.ok(), allowed) << slot;
    if (!allowed) {
      EXPECT_EQ(result.error(), YubiKeyError::slot_reserved(static_cast<std::uint8_t>(slot)));
    }
  }
  for (std::uint8_t slot : {0x81, 0x96, 0x9A, 0x9B, 0x9C, 0x9D, 0x9E, 0xF9}) {
    char expected[80];
    std::snprintf(expected, sizeof expected,
                  "slot %02X is reserved and will never be used by Ferrovantis", slot);
    EXPECT_EQ(yubikey_error_text(check_slot_allowed(slot).error()), expected);
  }
}

TEST(ReadSignerSlotRule, RefusedBeforeAnyPcscCall) {
  // No pcscd is reachable under this socket name: a PC/SC call would fail differently.
  setenv("PCSCLITE_CSOCK_NAME", "/nonexistent/fv-no-pcscd", 1);
  auto signer = read_signer(0x9C);
  ASSERT_FALSE(signer.ok());
  EXPECT_EQ(signer.error(), YubiKeyError::slot_reserved(0x9C));
}

// The policies text is a complete item, tag and length included, so callers can vary its length as
// well as its bytes. The key item's length 43 is 67 in decimal: the two bytes 86 41 plus the
// 65-byte point appended here.
std::vector<std::uint8_t> metadata_with(const char* policies) {
  auto data = hex(std::string("01 01 11 ") + policies + " 03 01 01 04 43 86 41");
  auto point = hex(kGeneratorPoint);
  data.insert(data.end(), point.begin(), point.end());
  return data;
}

TEST(ParseSlotMetadata, ReadsKeyPoliciesAndOrigin) {
  auto info = parse_slot_metadata(metadata_with("02 02 02 03"), 0x82);
  ASSERT_TRUE(info.ok()) << yubikey_error_text(info.error());
  EXPECT_EQ(info->pin_policy, kPinOnce);
  EXPECT_EQ(info->touch_policy, kTouchCached);
  EXPECT_TRUE(info->generated);
  EXPECT_EQ(info->slot, 0x82);
  auto point = hex(kGeneratorPoint);
  EXPECT_EQ(info->key, compress_p256_key(std::span<const std::uint8_t, 65>(point.data(), 65)));
  EXPECT_EQ(info->key.kind, KeyKind::R1);
}

TEST(ParseSlotMetadata, PolicyBytes) {
  auto zero = parse_slot_metadata(metadata_with("02 02 00 00"), 0x82);
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(pin_policy_name(zero->pin_policy), "Other(0)");
  EXPECT_EQ(touch_policy_name(zero->touch_policy), "Other(0)");
  // A one-byte policy item is not half used: the 03 is ignored and both policies read as 0.
  auto short_value = parse_slot_metadata(metadata_with("02 01 03"), 0x82);
  ASSERT_TRUE(short_value.ok());
  EXPECT_EQ(pin_policy_name(short_value->pin_policy), "Other(0)");
  EXPECT_EQ(touch_policy_name(short_value->touch_policy), "Other(0)");
  auto never = parse_slot_metadata(metadata_with("02 02 01 01"), 0x82);
  ASSERT_TRUE(never.ok());
  EXPECT_TRUE(signer_is_unattended(SignerInfo{never->key, never->pin_policy, never->touch_policy}));
}

TEST(ParseSlotMetadata, Failures) {
  auto point = hex(kGeneratorPoint);
  auto off_curve = point;
  // Index 64 is the last byte of Y, so F5 becomes F4, which fits neither of the two Y values this
  // X has on the curve.
  off_curve[64] ^= 1;
  struct Case {
    std::vector<std::uint8_t> data;
    YubiKeyError error;
  };
  auto with_point = [](std::vector<std::uint8_t> prefix, const std::vector<std::uint8_t>& p) {
    prefix.insert(prefix.end(), p.begin(), p.end());
    return prefix;
  };
  // The algorithm is judged before the key: without one the slot counts as empty even when a valid
  // point follows, and an empty 01 item cancels the 11 before it. A one-byte point is reported as
  // off the curve, whereas a key item with no 86 inside counts as no key.
  const std::vector<Case> cases = {
      {with_point(hex("04 43 86 41"), point), YubiKeyError::slot_empty()},
      {{}, YubiKeyError::slot_empty()},
      {hex("01 01 07"), YubiKeyError::wrong_algorithm(0x07)},
      {hex("01 01 11"), YubiKeyError::unexpected("no public key in metadata")},
      {with_point(hex("01 01 11 01 00 04 43 86 41"), point), YubiKeyError::slot_empty()},
      {with_point(hex("01 01 11 04 43 86 41"), off_curve),
       YubiKeyError::unexpected("public key not on P-256")},
      {hex("01 01 11 04 03 86 01 04"), YubiKeyError::unexpected("public key not on P-256")},
      {hex("01 01 11 04 02 87 00"), YubiKeyError::unexpected("no public key in metadata")},
  };
  for (const auto& c : cases) {
    auto info = parse_slot_metadata(c.data, 0x82);
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(info.error(), c.error) << yubikey_error_text(info.error());
  }
}

TEST(ParseSlotMetadata, LaterItemsReplaceEarlierOnes) {
  auto point = hex(kGeneratorPoint);
  auto data = hex("01 01 07 04 43 86 41");
  data.insert(data.end(), point.begin(), point.end());
  // Here 11 replaces the refused 07 and policies 01 01 replace 03 02, yet the key item without an
  // 86 leaves the earlier point in place. With no 03 item, the key is not reported as generated.
  auto tail = hex("04 02 87 00 01 01 11 02 02 03 02 02 02 01 01");
  data.insert(data.end(), tail.begin(), tail.end());
  auto info = parse_slot_metadata(data, 0x83);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->pin_policy, kPinNever);
  EXPECT_EQ(info->touch_policy, kTouchNever);
  EXPECT_FALSE(info->generated);
}

TEST(DecompressP256Key, RoundTrip) {
  auto point = hex(kGeneratorPoint);
  const PublicKey key = compress_p256_key(std::span<const std::uint8_t, 65>(point.data(), 65));
  auto back = decompress_p256_key(key);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::vector<std::uint8_t>(back->begin(), back->end()), point);
}

}  // namespace
}  // namespace fv
