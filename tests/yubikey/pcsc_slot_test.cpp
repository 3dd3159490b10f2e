// Transport, slot metadata and PIN through pcscd and the virtual YubiKey.
#include "src/yubikey/slot.h"
#include "tests/yubikey/error_printer.h"
#include "tests/yubikey/pcsc_support.h"

namespace fv {
namespace {

using namespace test;
using OneYubiKeyTransport = OneYubiKeyTest;
using OneYubiKeyMetadata = OneYubiKeyTest;
using OneYubiKeyPin = OneYubiKeyTest;

// Neither policy asks for anything, so signer_is_unattended holds for a key with this spec.
const Json kUnattendedKey = {{"pinPolicy", "never"}, {"touchPolicy", "never"}};

// The slot holds a key, so the error comes from the refused SELECT (INS a4) and not from an empty
// slot. The status word 6a82 is reported as a missing YubiKey.
TEST_F(OneYubiKeyTransport, SelectRefusedMeansNoYubiKey) {
  put_key("82", kUnattendedKey);
  card(0).fault({{"ins", "a4"}, {"sw", "6a82"}});
  auto signer = read_signer(0x82);
  ASSERT_FALSE(signer.ok());
  EXPECT_EQ(yubikey_error_text(signer.error()), "no YubiKey present");
}

// The injected reply is the single byte 90, too short for a two-byte status word. It must come out
// as SW 0000, not as half of a 9000 success.
TEST_F(OneYubiKeyTransport, OneByteAnswerIsStatusWordZero) {
  put_key("82", kUnattendedKey);
  card(0).fault({{"ins", "f7"}, {"reply", "90"}});
  auto signer = read_signer(0x82);
  ASSERT_FALSE(signer.ok());
  EXPECT_EQ(signer.error(), YubiKeyError::unexpected("metadata SW 0000"));
}

// The same key is read twice, first with whole answers and then with answers split into pieces of
// 16. The log is cleared in between, so the exchanges checked below belong to the chained read
// alone.
TEST_F(OneYubiKeyTransport, ChainedRepliesAreJoined) {
  put_key("82", kUnattendedKey);
  auto whole = read_signer(0x82);
  ASSERT_TRUE(whole.ok()) << yubikey_error_text(whole.error());
  card(0).chaining(16);
  card(0).clear_log();
  auto chained = read_signer(0x82);
  ASSERT_TRUE(chained.ok()) << yubikey_error_text(chained.error());
  EXPECT_EQ(chained.value(), whole.value());
  // Each GET RESPONSE asks for exactly what the answer before it announced (61 xx), the last
  // one for the shorter remainder.
  const auto exchanges = card(0).exchanges();
  std::vector<std::string> announced;
  std::vector<std::string> asked;
  for (std::size_t i = 0; i < exchanges.size(); ++i) {
    const auto& [command, response] = exchanges[i];
    // Responses are hex text, so the status word is the last four characters. One ending in 6110
    // has 61 at size - 4, and its count 10 is recorded as announced.
    if (response.size() >= 4 && response.compare(response.size() - 4, 2, "61") == 0) {
      announced.push_back(response.substr(response.size() - 2));
      // An announcement must be followed by another command. This also keeps the next index in
      // range.
      ASSERT_LT(i + 1, exchanges.size());
      asked.push_back(exchanges[i + 1].first);
    }
  }
  // Two announcements are the least that can show both a full piece and a shorter remainder. The
  // check that the first and last differ rules out a fixed length being asked for every time.
  ASSERT_GE(announced.size(), 2u);
  EXPECT_NE(announced.front(), announced.back());
  for (std::size_t i = 0; i < announced.size(); ++i) {
    // An announced 10, for example, requires the command 00c0000010.
    EXPECT_EQ(asked[i], "00c00000" + announced[i]);
  }
}

// In a short APDU the length byte 00 stands for 256, so 6100 must be passed on as 00 and not taken
// as nothing left to fetch. The follow-up then succeeds without data, and metadata with no content
// is reported as an empty slot.
TEST_F(OneYubiKeyTransport, GetResponseLe00AsksFor256Bytes) {
  card(0).fault({{"ins", "f7"}, {"reply", "6100"}});
  card(0).fault({{"ins", "c0"}, {"reply", "9000"}});
  auto signer = read_signer(0x82);
  ASSERT_FALSE(signer.ok());
  EXPECT_EQ(signer.error(), YubiKeyError::slot_empty());
  EXPECT_EQ(commands_with(0xC0), std::vector<std::string>{"00c0000000"});
}

// Each answer carries two data bytes (01 02) and announces 16 more, so the chain never ends by
// itself. The fault repeats 1000 times, far past the limit, so the stop after 16 GET RESPONSE
// commands comes from the reader and not from the fault running out.
TEST_F(OneYubiKeyTransport, EndlessChainStopsAfterItsBudget) {
  card(0).fault({{"ins", "f7"}, {"reply", "01026110"}});
  card(0).fault({{"ins", "c0"}, {"reply", "01026110"}, {"times", 1000}});
  auto signer = read_signer(0x82);
  ASSERT_FALSE(signer.ok());
  EXPECT_EQ(signer.error(), YubiKeyError::unexpected("response chain too long"));
  EXPECT_EQ(commands_with(0xC0).size(), 16u);
}

TEST_F(OneYubiKeyTransport, SlotRuleRefusesBeforeTheDevice) {
  auto signer = read_signer(0x9A);
  ASSERT_FALSE(signer.ok());
  EXPECT_EQ(signer.error(), YubiKeyError::slot_reserved(0x9A));
  auto point = read_slot_point(0x9E);
  ASSERT_FALSE(point.ok());
  EXPECT_EQ(point.error(), "slot 9E is reserved and will never be used by Ferrovantis");
  // The first four hex digits are the class and instruction bytes. Only the metadata command is
  // ruled out here; a SELECT in the log would not fail the test.
  for (const auto& command : card(0).commands()) EXPECT_NE(command.substr(0, 4), "00f7");
}

TEST_F(OneYubiKeyMetadata, ReadsKeyPoliciesAndOrigin) {
  put_key("83", {{"pinPolicy", "once"}, {"touchPolicy", "cached"}, {"origin", "imported"}});
  auto info = in_connection([](const YubiKeyConnection& c) { return read_slot_metadata(c, 0x83); });
  ASSERT_TRUE(info.ok()) << yubikey_error_text(info.error());
  EXPECT_EQ(info->pin_policy, kPinOnce);
  EXPECT_EQ(info->touch_policy, kTouchCached);
  EXPECT_FALSE(info->generated);
  // The expected point comes from the card's own state, not from a metadata reply, so it checks
  // the parsed key independently.
  const auto point = slot_point("83");
  EXPECT_EQ(info->key, compress_p256_key(std::span<const std::uint8_t, 65>(point.data(), 65)));

  // This call returns the uncompressed 65-byte point, which must match the card's copy byte for
  // byte.
  auto slot_point_bytes = read_slot_point(0x83);
  ASSERT_TRUE(slot_point_bytes.ok()) << slot_point_bytes.error();
  EXPECT_EQ(std::vector<std::uint8_t>(slot_point_bytes->begin(), slot_point_bytes->end()), point);

  put_key("84", {{"pinPolicy", "always"}, {"touchPolicy", "always"}});
  auto signer = read_signer(0x84);
  ASSERT_TRUE(signer.ok());
  EXPECT_EQ(signer->pin_policy, kPinAlways);
  EXPECT_EQ(signer->touch_policy, kTouchAlways);
  EXPECT_FALSE(signer_is_unattended(*signer));
  put_key("85", kUnattendedKey);
  auto unattended = read_signer(0x85);
  ASSERT_TRUE(unattended.ok());
  EXPECT_TRUE(signer_is_unattended(*unattended));
}

// Slot 82 goes from empty to RSA to P-384. A foreign key must give wrong_algorithm with the card's
// algorithm byte, so that it is not mistaken for an empty slot.
TEST_F(OneYubiKeyMetadata, EmptyAndForeignSlots) {
  auto empty = read_signer(0x82);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), YubiKeyError::slot_empty());
  put_key("82", {{"algorithm", "rsa2048"}});
  auto rsa = read_signer(0x82);
  ASSERT_FALSE(rsa.ok());
  EXPECT_EQ(rsa.error(), YubiKeyError::wrong_algorithm(0x07));
  put_key("82", {{"algorithm", "eccp384"}});
  auto p384 = read_signer(0x82);
  ASSERT_FALSE(p384.ok());
  EXPECT_EQ(yubikey_error_text(p384.error()), "slot key is algorithm 0x14, need ECC P-256 (0x11)");
}

// The slot holds a valid key throughout, so each result follows from the injected status word
// alone. Both 6a80 and 6a88 mean an empty slot, while the others are reported with their code in
// upper-case hex.
TEST_F(OneYubiKeyMetadata, StatusWords) {
  const std::vector<std::pair<const char*, YubiKeyError>> cases = {
      {"6a80", YubiKeyError::slot_empty()},
      {"6a88", YubiKeyError::slot_empty()},
      {"6982", YubiKeyError::unexpected("metadata SW 6982")},
      {"6a82", YubiKeyError::unexpected("metadata SW 6A82")},
      {"6d00", YubiKeyError::unexpected("metadata SW 6D00")},
  };
  put_key("82", kUnattendedKey);
  for (const auto& [sw, error] : cases) {
    card(0).fault({{"ins", "f7"}, {"p2", "82"}, {"sw", sw}});
    auto signer = read_signer(0x82);
    ASSERT_FALSE(signer.ok()) << sw;
    EXPECT_EQ(signer.error(), error) << sw;
  }
  // Replies the device should never give.
  card(0).fault({{"ins", "f7"}, {"reply", "0101119000"}});
  EXPECT_EQ(read_signer(0x82).error(), YubiKeyError::unexpected("no public key in metadata"));
  // Field 04 has length 0x43 = 67: the header 86 41 plus a 65-byte point. The point is 04, 00 and
  // 63 bytes of 11, so all lengths fit and only the curve check can refuse it.
  std::string off_curve = "010111044386410400";
  off_curve += std::string(126, '1') + "9000";
  card(0).fault({{"ins", "f7"}, {"reply", off_curve}});
  EXPECT_EQ(read_signer(0x82).error(), YubiKeyError::unexpected("public key not on P-256"));
}

TEST_F(OneYubiKeyPin, StatusQuery) {
  auto status = in_connection([](const YubiKeyConnection& c) { return read_pin_status(c); });
  ASSERT_TRUE(status.ok());
  EXPECT_FALSE(status->verified);
  EXPECT_EQ(status->tries_left, 3);

  // Verification and query share one connection, so the second status read sees the PIN as
  // verified.
  auto after_verify = in_connection([](const YubiKeyConnection& c) {
    auto verified = verify_pin(c, "123456");
    EXPECT_TRUE(verified.ok());
    return read_pin_status(c);
  });
  ASSERT_TRUE(after_verify.ok());
  EXPECT_TRUE(after_verify->verified);

  card(0).fault({{"ins", "20"}, {"sw", "6a80"}});
  auto odd = in_connection([](const YubiKeyConnection& c) { return read_pin_status(c); });
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error(), YubiKeyError::unexpected("PIN status SW 6A80"));

  // With no tries left, the query itself fails with pin_blocked instead of returning a status with
  // tries_left 0.
  card(0).patch({{"pinTries", 0}});
  auto blocked = in_connection([](const YubiKeyConnection& c) { return read_pin_status(c); });
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error(), YubiKeyError::pin_blocked());
}

// The first command, without data, asks for the PIN status; the second carries the PIN. Its data
// is always 8 bytes: 123456 becomes 31 to 36 plus two ff bytes, and a seven-digit PIN gets one.
TEST_F(OneYubiKeyPin, CorrectPinIsSentOnceAndPadded) {
  auto verified = in_connection([](const YubiKeyConnection& c) { return verify_pin(c, "123456"); });
  EXPECT_TRUE(verified.ok());
  EXPECT_EQ(commands_with(0x20),
            (std::vector<std::string>{"00200080", "0020008008313233343536ffff"}));

  card(0).patch({{"pin", "1234567"}});
  card(0).clear_log();
  // Three commands are expected for two calls: query, PIN, query. The second query finds the PIN
  // already verified, so the PIN is not sent again.
  auto seven = in_connection([](const YubiKeyConnection& c) {
    auto first = verify_pin(c, "1234567");
    EXPECT_TRUE(first.ok());
    return verify_pin(c, "1234567");  // already verified: not sent again
  });
  EXPECT_TRUE(seven.ok());
  EXPECT_EQ(commands_with(0x20),
            (std::vector<std::string>{"00200080", "002000800831323334353637ff", "00200080"}));
}

// Two INS 20 commands are the status query and a single attempt. The card's own counter going from
// 3 to 2 confirms that just one try was used.
TEST_F(OneYubiKeyPin, WrongPinIsNeverRetried) {
  auto wrong = in_connection([](const YubiKeyConnection& c) { return verify_pin(c, "654321"); });
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), YubiKeyError::wrong_pin(2));
  EXPECT_EQ(yubikey_error_text(wrong.error()),
            "wrong PIN — 2 attempt(s) left (Ferrovantis will not retry)");
  EXPECT_EQ(commands_with(0x20).size(), 2u);
  EXPECT_EQ(card(0).state()["pinTries"], 2);
}

// A wrong PIN on the last try would block the card, so verify_pin stops after the status query
// even when the PIN is right. The unchanged counter shows that no attempt was made.
TEST_F(OneYubiKeyPin, NeverSentWithOneOrNoTriesLeft) {
  for (int tries : {1, 0}) {
    card(0).patch({{"pinTries", tries}});
    card(0).clear_log();
    auto result = in_connection([](const YubiKeyConnection& c) { return verify_pin(c, "123456"); });
    ASSERT_FALSE(result.ok());
    if (tries == 1) {
      EXPECT_EQ(result.error(), YubiKeyError::too_few_pin_tries(1));
    } else {
      EXPECT_EQ(result.error(), YubiKeyError::pin_blocked());
    }
    EXPECT_EQ(commands_with(0x20), std::vector<std::string>{"00200080"}) << tries;
    EXPECT_EQ(card(0).state()["pinTries"], tries);
  }
  card(0).patch({{"pinTries", 3}});
  // The card has 3 tries again, but the query is answered with 63c0. That zero count gives
  // too_few_pin_tries(0), unlike the pin_blocked result above.
  card(0).fault({{"ins", "20"}, {"reply", "63c0"}});
  card(0).clear_log();
  auto zero = in_connection([](const YubiKeyConnection& c) { return verify_pin(c, "123456"); });
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error(), YubiKeyError::too_few_pin_tries(0));
  EXPECT_EQ(commands_with(0x20), std::vector<std::string>{"00200080"});
}

// Lengths 0, 5 and 9 lie just outside or far from the accepted range. The last string has six
// characters but twelve UTF-8 bytes, so counting characters would let it through. Not even the
// status query may be sent.
TEST_F(OneYubiKeyPin, LengthIsCheckedBeforeAnythingIsSent) {
  for (const char* pin :
       {"", "12345", "123456789", "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4"}) {
    card(0).clear_log();
    auto result = in_connection([&](const YubiKeyConnection& c) { return verify_pin(c, pin); });
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), YubiKeyError::pin_length());
    EXPECT_TRUE(commands_with(0x20).empty());
  }
}

TEST_F(OneYubiKeyPin, VerifyStatusWords) {
  const std::vector<std::pair<const char*, YubiKeyError>> cases = {
      {"6983", YubiKeyError::pin_blocked()},
      {"6a80", YubiKeyError::unexpected("VERIFY SW 6A80")},
      {"63c1", YubiKeyError::wrong_pin(1)},
  };
  for (const auto& [sw, error] : cases) {
    // Skipping one match lets the status query through, so the fault hits the command that carries
    // the PIN. The PIN is correct, so the error can only come from the injected word; 63c1, for
    // instance, gives wrong_pin(1).
    card(0).fault({{"ins", "20"}, {"skip", 1}, {"sw", sw}});
    auto result = in_connection([](const YubiKeyConnection& c) { return verify_pin(c, "123456"); });
    ASSERT_FALSE(result.ok()) << sw;
    EXPECT_EQ(result.error(), error) << sw;
    // Clearing keeps a fault from one case from reaching the next.
    card(0).request("POST", "/faults/clear");
  }
}

}  // namespace
}  // namespace fv
