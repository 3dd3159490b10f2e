/*
 * Tests a hash-chained event log kept in a ring of 256 slots. Each append hashes the previous hash
 * with the sequence number, kind and time, stores the entry and moves the head; the check walks
 * the entries from oldest to newest and recomputes that chain. Until the ring wraps the walk
 * starts from a zero hash, afterwards from the stored hash of the oldest entry. The tests build
 * ledgers by real appends, then change fields by hand to see which changes the check notices.
 */
#include "core/src/ledger/ledger.h"

#include <gtest/gtest.h>

#include "tests/support/hex.h"

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace {

using fv::Ledger;
using fv::LedgerEntry;
using fv::LedgerHash;

// Appends n entries with kinds cycling 0..3 and times 1000 + seq.
Ledger ledger_with(std::uint64_t n) {
  Ledger ledger;
  for (std::uint64_t i = 0; i < n; ++i) {
    auto appended = fv::append_ledger_event(ledger, static_cast<std::uint8_t>(i % 4), 1000 + i);
    EXPECT_TRUE(appended.ok());
  }
  return ledger;
}

// Maps an age, 0 being the oldest, to its slot. After 300 appends start is 44, so age 255 lands on
// (44 + 255) % 256 = 43, the newest entry.
LedgerEntry& slot_of_age(Ledger& ledger, std::uint64_t age_from_oldest) {
  return ledger.entries[(ledger.start + age_from_oldest) % fv::kLedgerSlots];
}

TEST(Ledger, FreshLedgerChecksOkWithZeroHead) {
  Ledger ledger;
  EXPECT_TRUE(fv::check_ledger(ledger));
  EXPECT_EQ(fv::ledger_head_text(ledger), "0000000000000000");
  for (const LedgerEntry& entry : ledger.entries) EXPECT_EQ(entry.kind, fv::kLedgerEmptySlot);
}

TEST(Ledger, RecordLayout) {
  LedgerHash previous{};
  for (std::size_t i = 0; i < previous.size(); ++i) previous[i] = static_cast<std::uint8_t>(i);
  const fv::LedgerRecord record =
      fv::encode_ledger_record(previous, 0x0102030405060708ULL, 0x03, 0x1112131415161718ULL);
  // The layout is fixed at 49 bytes: 32 of previous hash, 8 of sequence number, 1 of kind and 8 of
  // time, with the numbers big-endian. A change here would change the hashes of the whole chain.
  EXPECT_EQ(fv::test::to_hex(record),
            "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
            "0102030405060708"
            "03"
            "1112131415161718");
}

TEST(Ledger, StartEntryHashesZeroAnchorSeqKindAndTime) {
  Ledger ledger;
  auto appended = fv::append_ledger_event(ledger, fv::kLedgerStateChange, 1700000000);
  ASSERT_TRUE(appended.ok());
  // SHA-256 of 32 zero bytes, seq 0, kind 0, time 1700000000 big-endian.
  const std::string expected = "c07064b496c30597396368c00067d6fcfb096289fcb3c46c29c49327b77fb471";
  EXPECT_EQ(fv::test::to_hex({appended->data(), 32}), expected);
  const LedgerEntry& slot = ledger.entries[0];
  EXPECT_EQ(slot.seq, 0u);
  EXPECT_EQ(slot.kind, 0u);
  EXPECT_EQ(slot.time, 1700000000u);
  EXPECT_EQ(fv::test::to_hex({slot.hash.data(), 32}), expected);
  EXPECT_EQ(ledger.head, slot.hash);
  EXPECT_EQ(ledger.next_seq, 1u);
  EXPECT_EQ(ledger.count, 1u);
  EXPECT_EQ(fv::ledger_head_text(ledger), expected.substr(0, 16));
  EXPECT_TRUE(fv::check_ledger(ledger));
}

TEST(Ledger, RotationBroadcastPairChainsOnePairAfterTheOther) {
  Ledger ledger;
  ASSERT_TRUE(fv::append_ledger_event(ledger, fv::kLedgerStateChange, 50).ok());
  const LedgerHash start_head = ledger.head;
  ASSERT_TRUE(fv::append_ledger_event(ledger, fv::kLedgerRotationSent, 77).ok());
  ASSERT_TRUE(fv::append_ledger_event(ledger, fv::kLedgerRotationSealed, 77).ok());

  const LedgerEntry& sent = ledger.entries[1];
  const LedgerEntry& sealed = ledger.entries[2];
  EXPECT_EQ(sent.kind, 1u);
  EXPECT_EQ(sealed.kind, 2u);
  EXPECT_EQ(sent.time, sealed.time);
  EXPECT_EQ(sent.hash, fv::hash_ledger_record(fv::encode_ledger_record(start_head, 1, 1, 77)));
  // The second record takes the hash of the first as its previous hash, so the two cannot trade
  // places even though their times are equal.
  EXPECT_EQ(sealed.hash, fv::hash_ledger_record(fv::encode_ledger_record(sent.hash, 2, 2, 77)));
  EXPECT_EQ(ledger.head, sealed.hash);
  EXPECT_TRUE(fv::check_ledger(ledger));
}

TEST(Ledger, FullRingStillAnchorsOnZero) {
  Ledger ledger = ledger_with(256);
  EXPECT_EQ(ledger.start, 0u);
  EXPECT_EQ(ledger.count, 256u);
  EXPECT_EQ(ledger.next_seq, 256u);
  EXPECT_EQ(ledger.head, ledger.entries[255].hash);
  EXPECT_TRUE(fv::check_ledger(ledger));
  // The oldest entry is still walked from the zero anchor.
  ledger.entries[0].time ^= 1;
  EXPECT_FALSE(fv::check_ledger(ledger));
}

TEST(Ledger, WrappedRingAnchorsOnOldestStoredHash) {
  // The 257th append overwrites slot 0 and moves start to 1. The hash that came before entry 1 is
  // gone with it, so the walk can no longer recompute entry 1 and uses its stored hash as the
  // anchor.
  Ledger ledger = ledger_with(257);
  EXPECT_EQ(ledger.start, 1u);
  EXPECT_EQ(ledger.count, 256u);
  EXPECT_EQ(ledger.entries[0].seq, 256u);
  EXPECT_EQ(ledger.head, ledger.entries[0].hash);
  EXPECT_EQ(ledger.entries[1].seq, 1u);
  EXPECT_TRUE(fv::check_ledger(ledger));
}

enum class Field { Seq, Time, Kind, Hash };

// Each change alters the stored value for certain. Flipping the low bit of the kind swaps 0 with 1
// and 2 with 3, so in these ledgers it never produces the empty-slot marker and the hash alone
// must reveal the change.
void tamper(LedgerEntry& entry, Field field) {
  switch (field) {
    case Field::Seq:
      entry.seq += 1;
      break;
    case Field::Time:
      entry.time ^= 0x8000;
      break;
    case Field::Kind:
      entry.kind = static_cast<std::uint8_t>(entry.kind ^ 0x01);
      break;
    case Field::Hash:
      entry.hash[17] ^= 0x40;
      break;
  }
}

struct TamperCase {
  const char* name;
  std::uint64_t appends;
  std::uint64_t age;  // 0 is the oldest entry held
  Field field;
  bool stays_ok;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print a parameter.
void PrintTo(const TamperCase& c, std::ostream* os) {
  *os << c.name << " ledger of " << c.appends << ", entry of age " << c.age;
}

class LedgerTamper : public testing::TestWithParam<TamperCase> {};

TEST_P(LedgerTamper, ChangedFieldIsCaughtWhereWalked) {
  const TamperCase& c = GetParam();
  Ledger ledger = ledger_with(c.appends);
  ASSERT_TRUE(fv::check_ledger(ledger));
  tamper(slot_of_age(ledger, c.age), c.field);
  EXPECT_EQ(fv::check_ledger(ledger), c.stays_ok);
}

std::vector<TamperCase> tamper_cases() {
  std::vector<TamperCase> cases;
  const Field fields[] = {Field::Seq, Field::Time, Field::Kind, Field::Hash};
  // Unwrapped: every entry is walked, the oldest included.
  for (std::uint64_t age : {0ull, 3ull, 6ull})
    for (Field f : fields) cases.push_back({"short", 7, age, f, false});
  for (std::uint64_t age : {0ull, 128ull, 255ull})
    for (Field f : fields) cases.push_back({"full", 256, age, f, false});
  // Wrapped: every entry after the oldest is walked.
  for (std::uint64_t age : {1ull, 100ull, 255ull})
    for (Field f : fields) cases.push_back({"wrapped", 300, age, f, false});
  // Wrapped: the oldest only lends its hash as the anchor.
  cases.push_back({"wrapped-oldest", 300, 0, Field::Seq, true});
  cases.push_back({"wrapped-oldest", 300, 0, Field::Time, true});
  cases.push_back({"wrapped-oldest", 300, 0, Field::Kind, true});
  // The next entry was hashed over this value, so altering the anchor breaks the first step of the
  // walk.
  cases.push_back({"wrapped-oldest", 300, 0, Field::Hash, false});
  return cases;
}

std::string tamper_case_name(const testing::TestParamInfo<TamperCase>& info) {
  // Indexed by the Field value, so the order must match the enum.
  static const char* const kFieldNames[] = {"seq", "time", "kind", "hash"};
  std::string name = std::string(info.param.name) + "_age" + std::to_string(info.param.age) + "_" +
                     kFieldNames[static_cast<int>(info.param.field)];
  // GoogleTest accepts only letters, digits and underscores here: wrapped-oldest_age0_seq becomes
  // wrapped_oldest_age0_seq.
  for (char& ch : name)
    if (ch == '-') ch = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Fields, LedgerTamper, testing::ValuesIn(tamper_cases()), tamper_case_name);

struct EmptySlotCase {
  std::uint64_t appends;
  std::uint64_t age;
};

TEST(Ledger, MarkedEmptySlotBreaksTheCheck) {
  // The {300, 0} row matters: the oldest entry of a wrapped ring may have its kind changed
  // unnoticed, but not to the empty marker.
  const EmptySlotCase cases[] = {{1, 0},   {10, 0},  {10, 9},   {256, 200},
                                 {300, 0}, {300, 1}, {300, 255}};
  for (const EmptySlotCase& c : cases) {
    Ledger ledger = ledger_with(c.appends);
    slot_of_age(ledger, c.age).kind = fv::kLedgerEmptySlot;
    EXPECT_FALSE(fv::check_ledger(ledger)) << c.appends << " appends, age " << c.age;
  }
}

// The check relies on the entries and not on head, so a true result says nothing about head, and
// the text prints whatever head holds.
TEST(Ledger, StoredHeadIsNotCompared) {
  for (std::uint64_t appends : {1ull, 256ull, 300ull}) {
    Ledger ledger = ledger_with(appends);
    ledger.head.fill(0xAB);
    EXPECT_TRUE(fv::check_ledger(ledger)) << appends;
    EXPECT_EQ(fv::ledger_head_text(ledger), "abababababababab");
  }
}

TEST(Ledger, CheckChangesNothing) {
  Ledger ledger = ledger_with(300);
  const Ledger before = ledger;
  ASSERT_TRUE(fv::check_ledger(ledger));
  EXPECT_EQ(ledger.head, before.head);
  EXPECT_EQ(ledger.start, before.start);
  EXPECT_EQ(ledger.count, before.count);
  EXPECT_EQ(ledger.next_seq, before.next_seq);
}

TEST(Ledger, LastSequenceNumberIsWrittenThenReportsCapacity) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  Ledger ledger = ledger_with(3);
  // Jumps close to the limit; the next append stores kMax - 1 and the one after it kMax.
  ledger.next_seq = kMax - 1;

  auto second_to_last = fv::append_ledger_event(ledger, 0, 5000);
  ASSERT_TRUE(second_to_last.ok());
  EXPECT_EQ(ledger.next_seq, kMax);

  auto last = fv::append_ledger_event(ledger, 3, 5001);
  // Capacity here does not mean the entry was dropped: it is stored and becomes the head, but
  // next_seq stays at kMax since it cannot grow.
  ASSERT_FALSE(last.ok());
  EXPECT_EQ(last.error(), fv::CoreError::Capacity);
  const LedgerEntry& newest = slot_of_age(ledger, ledger.count - 1);
  EXPECT_EQ(newest.seq, kMax);
  EXPECT_EQ(newest.kind, 3u);
  EXPECT_EQ(ledger.head, newest.hash);
  EXPECT_EQ(ledger.next_seq, kMax);
  EXPECT_EQ(ledger.count, 5u);

  // Later appends reuse the last number and keep reporting it.
  auto again = fv::append_ledger_event(ledger, 0, 5002);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), fv::CoreError::Capacity);
  EXPECT_EQ(slot_of_age(ledger, ledger.count - 1).seq, kMax);
  EXPECT_EQ(ledger.count, 6u);
}

TEST(Ledger, MalformedBookkeepingIsNotOk) {
  Ledger ledger = ledger_with(5);
  // One more than the ring has slots; the check refuses it.
  ledger.count = 257;
  EXPECT_FALSE(fv::check_ledger(ledger));
}

}  // namespace
