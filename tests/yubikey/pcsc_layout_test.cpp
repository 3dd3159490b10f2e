// Reader layouts: none, a reader of another make, two YubiKeys, a YubiKey reader without card.
#include <gtest/gtest.h>

#include "src/yubikey/key_setup.h"
#include "src/yubikey/signing.h"
#include "src/yubikey/slot.h"
#include "tests/yubikey/error_printer.h"
#include "tests/yubikey/pcsc_layout.h"

namespace fv {
namespace {

using test::card;

// The first two calls return a YubiKeyError, while read_slot_point returns plain text, so its
// result is compared with the rendered form of the same error.
TEST(NoReaderLayout, EveryOperationReportsNoReader) {
  auto signer = read_signer(0x82);
  ASSERT_FALSE(signer.ok());
  EXPECT_EQ(signer.error(), YubiKeyError::no_reader());
  EXPECT_EQ(yubikey_error_text(signer.error()),
            "no smart-card reader found — is the YubiKey plugged in? (Linux: is pcscd running?)");
  auto setup = setup_slot_key(0x82, std::nullopt, false);
  ASSERT_FALSE(setup.ok());
  EXPECT_EQ(setup.error(), YubiKeyError::no_reader());
  auto point = read_slot_point(0x82);
  ASSERT_FALSE(point.ok());
  EXPECT_EQ(point.error(), yubikey_error_text(YubiKeyError::no_reader()));
}

// This layout does hold a card, but its reader is called "Generic Smart Card Reader". The choice
// is made by reader name alone, and the empty log proves that the card received no command, not
// even a SELECT.
TEST(ForeignReaderLayout, ReaderWithoutYubiKeyNameIsNotUsed) {
  card(0).clear_log();
  auto signer = read_signer(0x82);
  ASSERT_FALSE(signer.ok());
  EXPECT_EQ(yubikey_error_text(signer.error()), "no YubiKey present");
  EXPECT_TRUE(card(0).commands().empty());
}

TEST(TwoYubiKeysLayout, RefusesToChooseAndTouchesNeither) {
  ASSERT_EQ(test::card_count(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    // Gives both cards a key that asks for neither PIN nor touch, so the refusals below can only
    // come from there being two devices. The log is cleared afterwards, to start counting from
    // here.
    card(i).patch({{"slots", {{"82", {{"pinPolicy", "never"}, {"touchPolicy", "never"}}}}}});
    card(i).clear_log();
  }
  const std::string text =
      "PC/SC: more than one YubiKey is connected — unplug all but one and try again";
  auto signer = read_signer(0x82);
  ASSERT_FALSE(signer.ok());
  EXPECT_EQ(yubikey_error_text(signer.error()), text);
  auto connection = connect_yubikey();
  ASSERT_FALSE(connection.ok());
  EXPECT_EQ(yubikey_error_text(connection.error()), text);
  // Slot 83 was not filled above, so an occupied slot cannot be the cause of this failure.
  auto setup = setup_slot_key(0x83, std::nullopt, false);
  ASSERT_FALSE(setup.ok());
  EXPECT_EQ(yubikey_error_text(setup.error()), text);
  std::array<std::uint8_t, 65> peer{};
  auto agreement = slot_key_agreement(std::nullopt, 0x82, peer);
  ASSERT_FALSE(agreement.ok());
  EXPECT_EQ(agreement.error(), text);
  for (std::size_t i = 0; i < 2; ++i) EXPECT_TRUE(card(i).commands().empty()) << i;
}

// The reader name matches, so the search succeeds and the failure comes from connecting to it.
// That is why the result is a PC/SC description and not "no YubiKey present".
TEST(EmptyReaderLayout, NoCardInTheReaderIsAPcscError) {
  auto signer = read_signer(0x82);
  ASSERT_FALSE(signer.ok());
  EXPECT_EQ(yubikey_error_text(signer.error()),
            "PC/SC: The operation requires a Smart Card, but no Smart Card is currently in the "
            "device");
}

}  // namespace
}  // namespace fv
