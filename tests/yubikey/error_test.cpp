/*
 * Pins down what a user reads when a YubiKey operation fails, and how a YubiKey is picked out of
 * the PC/SC reader list. Errors are built through the YubiKeyError factories and compared either
 * as rendered text or as whole values, so wording, payload and kind are all held fixed. PC/SC
 * status codes go through pcsc_error_description, and pcsc_error wraps that description in an
 * error. The reader tests feed hand-built name lists to find_yubikey_reader, which keeps its place
 * in a position variable owned by the caller. The cases share no state, so they can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "src/yubikey/transport.h"
#include "src/yubikey/yubikey_error.h"
#include "tests/yubikey/error_printer.h"

namespace fv {
namespace {

TEST(YubiKeyErrorText, EveryVariant) {
  // Number formats differ between rows and are part of the contract: a reserved slot prints as
  // bare upper-case hex (9A), while an algorithm prints with 0x, lower case and padded to two
  // digits, so 0x07 stays 0x07 and 0xAB becomes 0xab.
  const std::vector<std::pair<YubiKeyError, std::string>> cases = {
      {YubiKeyError::no_reader(),
       "no smart-card reader found — is the YubiKey plugged in? (Linux: is pcscd running?)"},
      {YubiKeyError::no_yubikey(), "no YubiKey present"},
      {YubiKeyError::slot_reserved(0x9A),
       "slot 9A is reserved and will never be used by Ferrovantis"},
      {YubiKeyError::slot_empty(),
       "this YubiKey isn't set up for Ferrovantis yet (its slot is empty)"},
      {YubiKeyError::wrong_algorithm(0x14), "slot key is algorithm 0x14, need ECC P-256 (0x11)"},
      {YubiKeyError::wrong_algorithm(0x07), "slot key is algorithm 0x07, need ECC P-256 (0x11)"},
      {YubiKeyError::wrong_algorithm(0xAB), "slot key is algorithm 0xab, need ECC P-256 (0x11)"},
      {YubiKeyError::pin_required(), "this slot needs the PIV PIN"},
      {YubiKeyError::pin_length(), "PIV PIN must be 6–8 characters"},
      {YubiKeyError::wrong_pin(2), "wrong PIN — 2 attempt(s) left (Ferrovantis will not retry)"},
      {YubiKeyError::too_few_pin_tries(1),
       "only 1 PIN attempt(s) left — Ferrovantis refuses to try, so it can never lock your "
       "YubiKey"},
      {YubiKeyError::pin_blocked(),
       "PIV PIN is blocked — unblock it with your PUK (ykman piv access unblock-pin)"},
      {YubiKeyError::touch_timeout(), "the YubiKey was not touched in time"},
      {YubiKeyError::unexpected("metadata SW 6982"),
       "unexpected YubiKey response: metadata SW 6982"},
      {YubiKeyError::signature_rejected("x"), "YubiKey signature rejected: x"},
      {YubiKeyError::pcsc("boom"), "PC/SC: boom"},
      {YubiKeyError::slot_occupied(),
       "Ferrovantis's slot already has a key — it is never overwritten (use it, or clear it "
       "yourself with ykman)"},
      {YubiKeyError::management_key_changed(),
       "this YubiKey's PIV management key was changed from the factory default — enter it to "
       "continue"},
      {YubiKeyError::management_key_rejected(),
       "the YubiKey rejected that management key — nothing was changed"},
  };
  // EXPECT rather than ASSERT lets one run report each row whose text has drifted.
  for (const auto& [error, text] : cases) EXPECT_EQ(yubikey_error_text(error), text);
}

// The numbers follow the row order of the table above, with the three wrong_algorithm rows counted
// as one kind: no_reader is 0, unexpected lands on 11 and management_key_rejected on 16. Inserting
// a kind in the middle shifts the later ones and fails here.
TEST(YubiKeyErrorText, VariantNumbersFollowTheTable) {
  EXPECT_EQ(static_cast<int>(YubiKeyErrorKind::NoReader), 0);
  EXPECT_EQ(static_cast<int>(YubiKeyErrorKind::UnexpectedResponse), 11);
  EXPECT_EQ(static_cast<int>(YubiKeyErrorKind::ManagementKeyRejected), 16);
}

TEST(YubiKeyErrorEquality, ComparesVariantAndPayload) {
  EXPECT_EQ(YubiKeyError::wrong_pin(2), YubiKeyError::wrong_pin(2));
  EXPECT_NE(YubiKeyError::wrong_pin(2), YubiKeyError::wrong_pin(1));
  // Both errors carry the number 2, so only the kind can tell them apart; the same idea is
  // repeated below with the string "a".
  EXPECT_NE(YubiKeyError::wrong_pin(2), YubiKeyError::too_few_pin_tries(2));
  EXPECT_EQ(YubiKeyError::unexpected("a"), YubiKeyError::unexpected("a"));
  EXPECT_NE(YubiKeyError::unexpected("a"), YubiKeyError::unexpected("b"));
  EXPECT_NE(YubiKeyError::unexpected("a"), YubiKeyError::pcsc("a"));
  EXPECT_EQ(YubiKeyError::slot_empty(), YubiKeyError::slot_empty());
  EXPECT_NE(YubiKeyError::slot_reserved(0x9A), YubiKeyError::slot_reserved(0x9C));
}

// The probes sit at the edges of two runs of known codes, 0x80100001 to 0x80100031 and 0x80100065
// to 0x80100072, where an off-by-one in a table lookup would show.
TEST(PcscErrorDescription, KnownRangesAndFallback) {
  EXPECT_EQ(pcsc_error_description(0x80100001), "An internal consistency check failed");
  EXPECT_EQ(pcsc_error_description(0x8010000C),
            "The operation requires a Smart Card, but no Smart Card is currently in the device");
  EXPECT_EQ(pcsc_error_description(0x8010001D), "The Smart card resource manager is not running");
  EXPECT_EQ(pcsc_error_description(0x80100031),
            "The smart card resource manager is too busy to complete this operation");
  EXPECT_EQ(pcsc_error_description(0x80100065),
            "The reader cannot communicate with the card, due to ATR string configuration "
            "conflicts");
  EXPECT_EQ(pcsc_error_description(0x80100069),
            "The smart card has been removed, so further communication is not possible");
  EXPECT_EQ(pcsc_error_description(0x8010006E),
            "The user pressed \"Cancel\" on a Smart Card Selection Dialog");
  EXPECT_EQ(pcsc_error_description(0x80100072),
            "The new cache item exceeds the maximum per-item size defined for the cache");
  // This code lies inside the first run but has an empty description, so the text ends right after
  // the prefix. It must not turn into the fallback sentence used for unknown codes.
  EXPECT_EQ(yubikey_error_text(pcsc_error(0x80100022)), "PC/SC: ");
  const std::string unknown = "An internal error has been detected, but the source is unknown";
  // One step outside each end of both runs, then two small values that would go wrong if the range
  // base were subtracted without a lower bound check.
  for (std::uint32_t code : {0x80100000u, 0x80100032u, 0x80100064u, 0x80100073u, 0x1u, 0u}) {
    EXPECT_EQ(pcsc_error_description(code), unknown) << std::hex << code;
  }
}

// Without a running pcscd the error says how to start it; every other code is its description.
TEST(PcscErrorDescription, NoServiceNamesTheFix) {
  EXPECT_EQ(yubikey_error_text(pcsc_error(0x8010001D)),
            "PC/SC: The Smart card resource manager is not running — start pcscd (on Debian: "
            "sudo systemctl start pcscd, or sudo pcscd)");
  // 0x8010001C and 0x8010001E are the direct neighbours of the code that gets the start-up hint,
  // which shows that the hint is tied to that single value.
  for (std::uint32_t code : {0x8010001Cu, 0x8010001Eu, 0x8010002Eu, 0x80100069u}) {
    EXPECT_EQ(pcsc_error(code), YubiKeyError::pcsc(pcsc_error_description(code)))
        << std::hex << code;
  }
}

// Builds the list form PC/SC uses for reader names: each name ends in a NUL and one more NUL
// closes the list. {"A", "B"} becomes A, NUL, B, NUL, NUL, five characters in all; no names at all
// gives a single NUL.
std::vector<char> multi_string(const std::vector<std::string>& names) {
  std::vector<char> out;
  for (const auto& name : names) {
    out.insert(out.end(), name.begin(), name.end());
    out.push_back('\0');
  }
  out.push_back('\0');
  return out;
}

TEST(FindYubiKeyReader, MatchesByNameInAnyCase) {
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> matches;
  };
  // In the Kelvin sign row the literal is split after \xAA because E is a hex digit and would
  // otherwise be read as part of the escape.
  const std::vector<Case> cases = {
      {{"Generic Smart Card Reader 00 00"}, {}},
      {{"Yubico YubiKey OTP+FIDO+CCID 00 00"}, {"Yubico YubiKey OTP+FIDO+CCID 00 00"}},
      {{"ACME YUBIKEY 00"}, {"ACME YUBIKEY 00"}},
      {{"yubico token"}, {"yubico token"}},
      {{"Reader A", "Yubico X 00", "Reader B", "YubiKey Y 01"}, {"Yubico X 00", "YubiKey Y 01"}},
      // U+212A KELVIN SIGN lower-cases to an ASCII k.
      {{"YUBI\xE2\x84\xAA"
        "EY reader"},
       {"YUBI\xE2\x84\xAA"
        "EY reader"}},
      // Invalid UTF-8 inside the word breaks it.
      {{"yubi\xFFkey"}, {}},
  };
  for (const auto& c : cases) {
    const auto list = multi_string(c.names);
    // find_yubikey_reader moves this forward, so repeated calls yield successive matches instead
    // of the first one again.
    std::size_t position = 0;
    std::vector<std::string> found;
    while (auto name = find_yubikey_reader(list, position)) found.push_back(*name);
    EXPECT_EQ(found, c.matches);
    // Once the search gives up, the position must have passed the closing NUL as well, not just
    // the last name.
    EXPECT_EQ(position, list.size());
  }
}

TEST(FindYubiKeyReader, EmptyNameEndsTheList) {
  // sizeof counts the whole array, so the Yubico name after the double NUL is inside the span.
  // Only the empty name can stop the search before it; the length cannot.
  const char list[] = "Reader\0\0Yubico after the end\0";
  std::size_t position = 0;
  EXPECT_FALSE(find_yubikey_reader(std::span<const char>(list, sizeof list), position));
}

}  // namespace
}  // namespace fv
