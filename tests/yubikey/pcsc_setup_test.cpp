// On-device key set-up through pcscd and the virtual YubiKey.
#include "src/yubikey/key_setup.h"
#include "src/yubikey/slot.h"
#include "tests/yubikey/error_printer.h"
#include "tests/yubikey/pcsc_support.h"

namespace fv {
namespace {

using namespace test;
using OneYubiKeySetup = OneYubiKeyTest;
using Bytes = std::vector<std::uint8_t>;

// At 24 bytes this fits both triple DES and AES-192, which is what lets the tests below use one
// factory key for two algorithms.
const Bytes kFactoryKey = hex("010203040506070801020304050607080102030405060708");
const Bytes kChangedKey = hex("8877665544332211aabbccddeeff00112233445566778899");

// A failed ASSERT only leaves this helper, not the test that called it. The point must hold at
// least 65 bytes, as the span is built on its data without a length check.
void expect_created(const Result<SignerInfo, YubiKeyError>& result, const Bytes& point,
                    bool unattended) {
  ASSERT_TRUE(result.ok()) << yubikey_error_text(result.error());
  EXPECT_EQ(result->key, compress_p256_key(std::span<const std::uint8_t, 65>(point.data(), 65)));
  EXPECT_EQ(result->pin_policy, unattended ? kPinNever : kPinAlways);
  EXPECT_EQ(result->touch_policy, unattended ? kTouchNever : kTouchAlways);
}

TEST_F(OneYubiKeySetup, FactoryTripleDesAttendedAndUnattended) {
  auto attended = setup_slot_key(0x82, std::nullopt, false);
  expect_created(attended, slot_point("82"), false);
  // Read as header 00 47 00 82, length 0b, then template ac 09 with algorithm 11 (80 01 11), PIN
  // policy 03 (aa 01 03) and touch policy 02 (ab 01 02). The unattended run below differs in the
  // slot and in both policies, which become 01.
  EXPECT_EQ(commands_with(0x47), std::vector<std::string>{"004700820bac09800111aa0103ab010200"});
  const auto authenticate = commands_with(0x87);
  // Mutual authentication takes two exchanges: the first asks the card for a witness (an empty tag
  // 80), the second returns the decrypted witness together with a challenge for the card.
  ASSERT_EQ(authenticate.size(), 2u);
  EXPECT_EQ(authenticate[0], "0087039b047c028000");
  // Five header bytes plus 22 of data: 7c 14, then two fields of 2 + 8 bytes. The log is hex text,
  // hence the factor 2. Only the first nine bytes are compared, as the rest changes from run to
  // run.
  EXPECT_EQ(authenticate[1].size(), 27u * 2);
  EXPECT_EQ(authenticate[1].substr(0, 18), "0087039b167c148008");
  EXPECT_FALSE(card(0).state()["mgmAuthenticated"].get<bool>());  // reset on disconnect

  // Without this the generate command of the first set-up would still be in the log and the exact
  // comparison below would fail.
  card(0).clear_log();
  auto unattended = setup_slot_key(0x95, std::nullopt, true);
  expect_created(unattended, slot_point("95"), true);
  EXPECT_EQ(commands_with(0x47), std::vector<std::string>{"004700950bac09800111aa0101ab010100"});
}

TEST_F(OneYubiKeySetup, FactoryAes192UsesTheFactoryKey) {
  // Only the algorithm changes; the key bytes stay at the factory value, so set-up must succeed
  // with no key given.
  card(0).patch({{"managementKey", {{"algorithm", "aes192"}, {"key", to_hex(kFactoryKey)}}}});
  card(0).clear_log();
  auto result = setup_slot_key(0x82, std::nullopt, false);
  expect_created(result, slot_point("82"), false);
  const auto authenticate = commands_with(0x87);
  ASSERT_EQ(authenticate.size(), 2u);
  EXPECT_EQ(authenticate[0], "00870a9b047c028000");
  // The AES block doubles both fields to 16 bytes: 5 header bytes + 2 + 2 × (2 + 16) = 43.
  EXPECT_EQ(authenticate[1].size(), 43u * 2);
  EXPECT_EQ(authenticate[1].substr(0, 18), "00870a9b267c248010");
}

TEST_F(OneYubiKeySetup, ChangedKeyIsAskedForAndChecked) {
  card(0).patch({{"managementKey", {{"algorithm", "3des"}, {"key", to_hex(kChangedKey)}}}});
  card(0).clear_log();
  auto without = setup_slot_key(0x82, std::nullopt, false);
  ASSERT_FALSE(without.ok());
  EXPECT_EQ(without.error(), YubiKeyError::management_key_changed());
  // The change is noticed from the card's metadata, before the factory key is tried, so no
  // authentication command goes out.
  EXPECT_TRUE(commands_with(0x87).empty());

  Bytes wrong = kChangedKey;
  wrong[0] ^= 0x10;  // a real key bit, not a parity bit
  auto rejected = setup_slot_key(0x82, std::span<const std::uint8_t>(wrong), false);
  ASSERT_FALSE(rejected.ok());
  EXPECT_EQ(rejected.error(), YubiKeyError::management_key_rejected());
  EXPECT_TRUE(commands_with(0x47).empty());

  // The rejected attempt above did send authentication commands, so the log has to be emptied
  // before their absence can be checked.
  card(0).clear_log();
  // Sixteen bytes cannot be a triple DES key. The error is the same as for a wrong key, but it is
  // raised on the host without asking the card.
  const Bytes short_key(16, 0x11);
  auto wrong_length = setup_slot_key(0x82, std::span<const std::uint8_t>(short_key), false);
  ASSERT_FALSE(wrong_length.ok());
  EXPECT_EQ(wrong_length.error(), YubiKeyError::management_key_rejected());
  EXPECT_TRUE(commands_with(0x87).empty());

  auto created = setup_slot_key(0x82, std::span<const std::uint8_t>(kChangedKey), false);
  expect_created(created, slot_point("82"), false);
}

// The card claims its key is the default, but the 24-byte factory key cannot fit a cipher that
// needs 16 or 32 bytes, so the user has to supply the key.
TEST_F(OneYubiKeySetup, FactoryAes128Or256CountsAsChanged) {
  for (const char* algorithm : {"aes128", "aes256"}) {
    const Bytes key(std::string(algorithm) == "aes128" ? 16 : 32, 0x42);
    card(0).patch({{"managementKey",
                    {{"algorithm", algorithm}, {"key", to_hex(key)}, {"reportDefault", true}}}});
    card(0).clear_log();
    auto result = setup_slot_key(0x82, std::nullopt, false);
    ASSERT_FALSE(result.ok()) << algorithm;
    EXPECT_EQ(result.error(), YubiKeyError::management_key_changed()) << algorithm;
    EXPECT_TRUE(commands_with(0x87).empty());
    auto with_key = setup_slot_key(0x82, std::span<const std::uint8_t>(key), false);
    expect_created(with_key, slot_point("82"), false);
    // Empties the slot again; otherwise the second algorithm would stop at slot_occupied.
    card(0).patch({{"slots", {{"82", nullptr}}}});
  }
}

TEST_F(OneYubiKeySetup, OccupiedAndForeignSlotsAreNeverTouched) {
  put_key("82", {{"pinPolicy", "never"}, {"touchPolicy", "never"}});
  const Json before = card(0).state()["slots"]["82"];
  auto occupied = setup_slot_key(0x82, std::nullopt, false);
  ASSERT_FALSE(occupied.ok());
  EXPECT_EQ(occupied.error(), YubiKeyError::slot_occupied());
  // The exact list matters: select the PIV applet, read the metadata of slot 82, and nothing after
  // that.
  EXPECT_EQ(card(0).commands(), (std::vector<std::string>{"00a4040005a000000308", "00f7008200"}));
  EXPECT_EQ(card(0).state()["slots"]["82"], before);

  // For a foreign algorithm the more specific error wins over slot_occupied, and set-up still ends
  // before authentication.
  put_key("83", {{"algorithm", "rsa2048"}});
  auto rsa = setup_slot_key(0x83, std::nullopt, false);
  ASSERT_FALSE(rsa.ok());
  EXPECT_EQ(rsa.error(), YubiKeyError::wrong_algorithm(0x07));
  EXPECT_TRUE(commands_with(0x87).empty());

  card(0).clear_log();
  auto reserved = setup_slot_key(0x9A, std::nullopt, false);
  ASSERT_FALSE(reserved.ok());
  EXPECT_EQ(reserved.error(), YubiKeyError::slot_reserved(0x9A));
  // The slot number is checked before any command is sent, so even the SELECT is absent.
  EXPECT_TRUE(card(0).commands().empty());
}

TEST_F(OneYubiKeySetup, ManagementKeyMetadataRefused) {
  // The refusal covers metadata for key reference 9b only, and is armed twice because each of the
  // two set-up calls asks once.
  card(0).fault({{"ins", "f7"}, {"p2", "9b"}, {"sw", "6d00"}, {"times", 2}});
  auto without = setup_slot_key(0x82, std::nullopt, false);
  ASSERT_FALSE(without.ok());
  EXPECT_EQ(without.error(), YubiKeyError::management_key_changed());
  auto with_key = setup_slot_key(0x82, std::span<const std::uint8_t>(kFactoryKey), false);
  expect_created(with_key, slot_point("82"), false);
  // With no metadata the algorithm is unknown, so the supplied key is used as triple DES, seen
  // here as 03 in the third byte.
  EXPECT_EQ(commands_with(0x87)[0], "0087039b047c028000");
}

TEST_F(OneYubiKeySetup, DeviceAnswersMappedToErrors) {
  // The header promises 0x41 = 65 bytes of point but only 11 follow. The off-curve reply has all
  // 65, so length checks pass and the curve check has to catch it.
  std::string short_point = "7f4943864104" + std::string(20, '1') + "9000";
  std::string off_curve = "7f494386410400" + std::string(126, '1') + "9000";
  // Both exchanges use instruction 87; "skip" 1 lets the witness request through and hits the
  // second one. The same status 6a80 therefore has two meanings: unexpected at the witness step, a
  // rejected key at the second.
  const std::vector<std::pair<Json, YubiKeyError>> cases = {
      {{{"ins", "87"}, {"sw", "6a80"}}, YubiKeyError::unexpected("mgmt witness SW 6A80")},
      {{{"ins", "87"}, {"reply", "7c0280009000"}},
       YubiKeyError::unexpected("no management witness")},
      {{{"ins", "87"},
        {"reply",
         "7c0a81080102030405060708"
         "9000"}},
       YubiKeyError::unexpected("no management witness")},
      {{{"ins", "87"}, {"skip", 1}, {"sw", "6a84"}}, YubiKeyError::unexpected("mgmt auth SW 6A84")},
      {{{"ins", "87"}, {"skip", 1}, {"sw", "63c0"}}, YubiKeyError::management_key_rejected()},
      {{{"ins", "87"}, {"skip", 1}, {"sw", "6982"}}, YubiKeyError::management_key_rejected()},
      {{{"ins", "87"}, {"skip", 1}, {"sw", "6a80"}}, YubiKeyError::management_key_rejected()},
      {{{"ins", "87"}, {"skip", 1}, {"reply", "9000"}}, YubiKeyError::management_key_rejected()},
      {{{"ins", "87"},
        {"skip", 1},
        {"reply",
         "7c0a82080000000000000000"
         "9000"}},
       YubiKeyError::unexpected("YubiKey failed to prove the management key")},
      {{{"ins", "47"}, {"sw", "6a80"}}, YubiKeyError::unexpected("generate SW 6A80")},
      {{{"ins", "47"}, {"reply", "7f49009000"}},
       YubiKeyError::unexpected("no public key returned")},
      {{{"ins", "47"}, {"reply", short_point}}, YubiKeyError::unexpected("short public key")},
      {{{"ins", "47"}, {"reply", off_curve}},
       YubiKeyError::unexpected("generated key not on P-256")},
  };
  for (const auto& [fault, error] : cases) {
    card(0).fault(fault);
    auto result = setup_slot_key(0x82, std::nullopt, false);
    ASSERT_FALSE(result.ok()) << fault.dump();
    EXPECT_EQ(result.error(), error) << fault.dump();
    // Drops a fault that was not used up, which would otherwise leak into the next row.
    card(0).request("POST", "/faults/clear");
    // A failed set-up must leave no key behind. It also means that the next row starts with an
    // empty slot.
    EXPECT_EQ(card(0).state()["slots"].size(), 0u) << fault.dump();
  }
  // The generated key must be the one the slot then holds.
  const std::string other_point =
      "7f494386410"
      "46b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
      "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5"
      "9000";
  // With "execute" the card really generates and stores a key, and only its answer is replaced.
  // The false point passes the curve check, so the mismatch can be found only by comparing it with
  // what the slot holds.
  card(0).fault({{"ins", "47"}, {"execute", true}, {"reply", other_point}});
  auto mismatch = setup_slot_key(0x82, std::nullopt, false);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error(), YubiKeyError::unexpected("slot key doesn't match the generated key"));
}

}  // namespace
}  // namespace fv
