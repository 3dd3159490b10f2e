#include "core/src/ledger/ledger.h"

#include <limits>

#include "core/src/hex.h"
#include "core/src/sha256.h"

namespace fv {
namespace {

void put_u64_be(std::uint8_t* out, std::uint64_t value) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(value & 0xFF);
    value >>= 8;
  }
}

}  // namespace

LedgerRecord encode_ledger_record(const LedgerHash& previous_head, std::uint64_t seq,
                                  std::uint8_t kind, std::uint64_t time) {
  LedgerRecord record{};
  for (std::size_t i = 0; i < previous_head.size(); ++i) record[i] = previous_head[i];
  put_u64_be(record.data() + 32, seq);
  record[40] = kind;
  put_u64_be(record.data() + 41, time);
  return record;
}

LedgerHash hash_ledger_record(const LedgerRecord& record) {
  // Stops the process rather than return a wrong hash: a silently zero hash would make a forged
  // chain look intact.
  return sha256(record);
}

Result<LedgerHash, CoreError> append_ledger_event(Ledger& ledger, std::uint8_t kind,
                                                  std::uint64_t time) {
  const std::uint64_t seq = ledger.next_seq;
  const LedgerHash hash = hash_ledger_record(encode_ledger_record(ledger.head, seq, kind, time));

  LedgerEntry& slot = ledger.entries[(ledger.start + ledger.count) % kLedgerSlots];
  slot.seq = seq;
  slot.time = time;
  slot.hash = hash;
  slot.kind = kind;

  if (ledger.count == kLedgerSlots) {
    ledger.start = (ledger.start + 1) % kLedgerSlots;
  } else {
    ++ledger.count;
  }
  ledger.head = hash;

  // The last sequence number is still recorded; the caller learns that numbers ran out.
  if (seq == std::numeric_limits<std::uint64_t>::max()) return fail(CoreError::Capacity);
  ledger.next_seq = seq + 1;
  return hash;
}

bool check_ledger(const Ledger& ledger) {
  if (ledger.count == 0) return true;
  if (ledger.count > kLedgerSlots || ledger.start >= kLedgerSlots) return false;

  LedgerHash anchor{};
  std::uint64_t first = 0;
  if (ledger.next_seq > kLedgerSlots) {
    // The oldest entry's predecessor was dropped: trust its stored hash as the anchor.
    const LedgerEntry& oldest = ledger.entries[ledger.start];
    if (oldest.kind == kLedgerEmptySlot) return false;
    anchor = oldest.hash;
    first = 1;
  }

  for (std::uint64_t i = first; i < ledger.count; ++i) {
    const LedgerEntry& entry = ledger.entries[(ledger.start + i) % kLedgerSlots];
    if (entry.kind == kLedgerEmptySlot) return false;
    const LedgerHash expected =
        hash_ledger_record(encode_ledger_record(anchor, entry.seq, entry.kind, entry.time));
    if (expected != entry.hash) return false;
    anchor = entry.hash;
  }
  return true;
}

std::string ledger_head_text(const Ledger& ledger) {
  return hex_encode(std::span(ledger.head).first<8>());
}

}  // namespace fv
