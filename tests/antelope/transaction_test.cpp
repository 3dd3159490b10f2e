/*
 * Checks how a transaction is packed, identified, signed and sent, and how a chain's info reply
 * turns into its header fields. fixture_info and rotation_actions give a fixed input whose packed
 * bytes, id and signing digest must equal reference texts. info_reply gives a good reply, which
 * the tests change before read_chain_info turns it into a ChainInfo. parse_head_block_time is
 * tested on its own with a table of time texts.
 */
#include "src/antelope/transaction.h"
#include "core/src/hex.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/src/sha256.h"

#include "tests/antelope/chain_test_support.h"
#include "tests/support/hex.h"

namespace fv {
namespace {

using test::from_hex;
using test::to_hex;

using test::key_of;
using test::kK1Point;
using test::kR1Point;
using test::name;

// Reference values from @wharfkit/antelope (tests/antelope/make_fixtures.mjs).
constexpr const char* kRotationTrx =
    "2cba5569efbe1234567800000000020000000000ea30550040cbdaa86c52d5010000000000855c340000000080"
    "ab26a7430000000000855c3400000000a8ed32320000000080ab26a70100000001000225f7eec0118011d14471"
    "fcafd6d3397da8c1217955d659df0619814bc43fbadf010000000000000000ea30550040cbdaa86c52d50100000"
    "00000855c340000000080ab26a7430000000000855c340000000080ab26a700000000000000000100000001010"
    "2e34d2b95a60c7ea3de73f3f34531c7635ec3201a52bd083233f774f5d039d55d0100000000";
// SHA-256 of the packed bytes alone, so it is the same on each chain; the digest below also takes
// in the chain id.
constexpr const char* kRotationTrxId =
    "6ea7d6353275f617457a0088cec6e490ffa91cf293e73348b5acd86ac654b744";
// Holds only with the testnet chain id that fixture_info sets.
constexpr const char* kRotationDigestTestnet =
    "d22445e3a646ec1ee556ee50a535f076ddb01e3fb0332ee8f7fc75681bdb5da6";

std::vector<ChainAction> rotation_actions() {
  // Threshold 1 and a single key of weight 1, so that key alone is enough. The two empty lists
  // pack as a zero count each.
  Authority active{1, {{key_of(KeyKind::K1, kK1Point), 1}}, {}, {}};
  Authority owner{1, {{key_of(KeyKind::R1, kR1Point), 1}}, {}, {}};
  const ChainName alice = name("alice");
  // Both actions are authorised by alice's owner permission. Their order is part of the packed
  // bytes, and so are the parents: active hangs under owner, while owner has no parent and passes
  // 0.
  return {
      {name("eosio"), name("updateauth"), alice, name("owner"),
       pack_updateauth_data(alice, name("active"), name("owner"), active)},
      {name("eosio"), name("updateauth"), alice, name("owner"),
       pack_updateauth_data(alice, name("owner"), 0, owner)},
  };
}

ChainInfo fixture_info() {
  ChainInfo info;
  const auto id = from_hex(kTestnetChainId);
  std::copy(id.begin(), id.end(), info.chain_id.begin());
  // Packed little-endian: 1767225900 is 0x6955BA2C, so kRotationTrx opens with 2cba5569.
  info.expiration = 1767225900;  // 2026-01-01T00:05:00
  // Goes out as ef be, and the prefix on the next line as 12 34 56 78.
  info.ref_block_num = 0xBEEF;
  info.ref_block_prefix = 0x78563412;
  return info;
}

TEST(Transaction, PackedBytesIdAndDigestMatchTheReferenceLibrary) {
  const ChainInfo info = fixture_info();
  const auto packed = pack_transaction(info, rotation_actions());
  EXPECT_EQ(to_hex(packed), kRotationTrx);
  EXPECT_EQ(transaction_id(packed), kRotationTrxId);
  EXPECT_EQ(to_hex(transaction_signing_digest(info.chain_id, packed)), kRotationDigestTestnet);
}

TEST(Transaction, DigestCoversChainIdTransactionAndZeroTail) {
  const std::vector<std::uint8_t> packed = {1, 2, 3};
  std::array<std::uint8_t, 32> chain_id{};
  chain_id.fill(0xAB);
  std::vector<std::uint8_t> message(chain_id.begin(), chain_id.end());
  message.insert(message.end(), packed.begin(), packed.end());
  // The 32 zero bytes stand in the place of a hash of context-free data, of which there is none.
  // 32 + 3 + 32 = 67.
  message.insert(message.end(), 32, 0);
  ASSERT_EQ(message.size(), 67u);
  EXPECT_EQ(transaction_signing_digest(chain_id, packed), sha256(message));
  // The id depends on the transaction alone.
  EXPECT_EQ(transaction_id(packed), to_hex(sha256(packed)));
  chain_id.fill(0xCD);
  // message still starts with the 0xAB bytes, so this shows that the chain id takes part in the
  // digest.
  EXPECT_NE(transaction_signing_digest(chain_id, packed), sha256(message));
}

TEST(Transaction, OneActionAndEmptyHeaderFields) {
  ChainInfo info;
  auto actions = rotation_actions();
  // Leaves the owner update with its R1 key as the only action.
  actions.erase(actions.begin());
  const auto packed = pack_transaction(info, actions);
  // expiration, ref_block_num, ref_block_prefix, then 00 00 00 00 and one action.
  EXPECT_EQ(to_hex(std::span(packed).subspan(0, 15)), "000000000000000000000000000001");
  EXPECT_EQ(packed.back(), 0x00);  // no extensions
  // Header 10, four zero bytes and the action count; then account 8, action name 8, authorisation
  // count 1, actor and permission 16, data length 1, data 67; then the extension count. The 67 are
  // three names of 8, a threshold of 4, a key count, 36 for the key (kind 1, bytes 33, weight 2)
  // and two empty counts.
  EXPECT_EQ(packed.size(), 10u + 4 + 1 + (8 + 8 + 1 + 16 + 1 + 67) + 1);
}

TEST(Transaction, PushBodyMembersInByteOrder) {
  const std::vector<std::uint8_t> packed = {0x00, 0xAB, 0x0F};
  // Compared as text, so member order and the lack of spaces count. Each byte keeps both its hex
  // digits: 0x0F gives 0f.
  EXPECT_EQ(push_transaction_body(packed, "SIG_R1_x"),
            R"({"compression":0,"packed_context_free_data":"","packed_trx":"00ab0f",)"
            R"("signatures":["SIG_R1_x"]})");
}

TEST(ChainTime, HeadBlockTimes) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> seconds;
  };
  // A tail after the seconds, such as .500extra, changes nothing. Second 60 is accepted and runs
  // into the next day: 2024-02-29T23:59:60 gives 1709251200, midnight of 1 March. The result must
  // fit in 32 unsigned bits, so 2106-02-07T06:28:15 is the last time that passes. 2000 is a leap
  // year and 2100 is not.
  const Case cases[] = {
      {"1970-01-01T00:00:00", 0},
      {"2026-01-01T00:00:00.000", 1767225600},
      {"2026-01-01T00:00:00.500extra", 1767225600},
      {"2024-02-29T23:59:60", 1709251200},
      {"2000-03-01T12:34:56", 951914096},
      {"2106-02-07T06:28:15", 4294967295u},
      {"2106-02-07T06:28:16", std::nullopt},
      {"1969-12-31T23:59:59", std::nullopt},
      {"2026-13-01T00:00:00", std::nullopt},
      {"2026-00-01T00:00:00", std::nullopt},
      {"2026-01-32T00:00:00", std::nullopt},
      // Only dates on the calendar: no 31 February counted on into March.
      {"2024-02-31T00:00:00", std::nullopt},
      {"2023-02-29T00:00:00", std::nullopt},
      {"2100-02-29T00:00:00", std::nullopt},
      {"2026-04-31T00:00:00", std::nullopt},
      {"2000-02-29T00:00:00", 951782400},
      {"2026-04-30T00:00:00", 1777507200},
      {"2026-01-01T24:00:00", std::nullopt},
      {"2026-01-01T00:60:00", std::nullopt},
      {"2026-01-01T00:00:61", std::nullopt},
      {"2026-01-01T00:00", std::nullopt},
      {"2026-01-01", std::nullopt},
      {"2026-01-0xT00:00:00", std::nullopt},
      {"2026-01-01T00:00:+1", 1767225601},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_head_block_time(c.text);
    if (c.seconds) {
      ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error().message;
      EXPECT_EQ(*parsed, *c.seconds) << c.text;
    } else {
      ASSERT_FALSE(parsed.ok()) << c.text;
      // The message quotes at most the first 30 characters of the refused text.
      EXPECT_EQ(format_chain_error(parsed.error()),
                "bad chain info: bad time " + std::string(c.text).substr(0, 30))
          << c.text;
    }
  }
}

// The block id starts with its block number, 0x0001e240 = 123456, which agrees with
// last_irreversible_block_num.
nlohmann::json info_reply() {
  return {
      {"chain_id", std::string(kMainnetChainId)},
      {"head_block_time", "2026-01-01T00:00:00.000"},
      {"last_irreversible_block_id", "0001e240AABBCCDD1122334455667788" + std::string(32, 'f')},
      {"last_irreversible_block_num", 123456},
  };
}

TEST(ChainInfoReply, FieldsAndArithmetic) {
  auto reply = info_reply();
  reply["last_irreversible_block_id"] = "0001e240aabbccdd1122334455667788" + std::string(32, '0');
  const auto info = read_chain_info(reply);
  ASSERT_TRUE(info.ok()) << info.error().message;
  EXPECT_EQ(hex_encode_32(info->chain_id), kMainnetChainId);
  EXPECT_EQ(info->ref_block_prefix, 0x44332211u);  // bytes 8..11, little-endian
  // The low 16 bits of the block number: 123456 - 65536 = 57920.
  EXPECT_EQ(info->ref_block_num, 123456 & 0xFFFF);
  // 300 seconds is the lifetime used when none is passed.
  EXPECT_EQ(info->expiration, 1767225600u + 300);

  reply["head_block_time"] = "2106-02-07T06:25:00";
  // 06:25:00 is 195 seconds short of the 32-bit limit, so adding 300 would wrap round to a time
  // long past. The sum stops at the limit instead.
  EXPECT_EQ(read_chain_info(reply)->expiration, std::numeric_limits<std::uint32_t>::max());
  // Lifetimes of 29 and 3601 seconds are refused, while 3600 still passes.
  EXPECT_EQ(read_chain_info(reply, 29).error().message, "ttl out of range");
  EXPECT_EQ(read_chain_info(reply, 3601).error().message, "ttl out of range");
  EXPECT_TRUE(read_chain_info(reply, 3600).ok());
}

TEST(ChainInfoReply, EachBadFieldNamesItself) {
  struct Case {
    const char* field;
    nlohmann::json value;
    const char* message;
  };
  // A null value means that the member is removed from the reply. A wrong type or a negative
  // number is reported as missing too. The bad-hex row is 64 characters long, so it passes the
  // length check and fails on the g.
  const Case cases[] = {
      {"chain_id", nullptr, "missing chain_id"},
      {"chain_id", 5, "missing chain_id"},
      {"chain_id", "abc", "expected 64 hex chars"},
      {"last_irreversible_block_id", nullptr, "missing last_irreversible_block_id"},
      {"last_irreversible_block_id", std::string(63, 'a') + "g", "bad hex"},
      {"last_irreversible_block_num", nullptr, "missing last_irreversible_block_num"},
      {"last_irreversible_block_num", -1, "missing last_irreversible_block_num"},
      {"last_irreversible_block_num", "12", "missing last_irreversible_block_num"},
      {"head_block_time", nullptr, "missing head_block_time"},
      {"head_block_time", "2026-01-01T00:00:61", "bad time 2026-01-01T00:00:61"},
  };
  for (const Case& c : cases) {
    // A fresh reply for each row, so that one field at a time is bad.
    auto reply = info_reply();
    if (c.value.is_null()) {
      reply.erase(c.field);
    } else {
      reply[c.field] = c.value;
    }
    const auto info = read_chain_info(reply);
    ASSERT_FALSE(info.ok()) << c.field;
    EXPECT_EQ(info.error().kind, ChainErrorKind::BadChainInfo);
    EXPECT_EQ(info.error().message, c.message) << c.field;
  }
}

TEST(ChainIds, PublicIdsOfTheTwoNetworks) {
  EXPECT_EQ(public_chain_id(Network::Mainnet), kMainnetChainId);
  EXPECT_EQ(public_chain_id(Network::Testnet), kTestnetChainId);
}

}  // namespace
}  // namespace fv
