// The hash-chained, in-memory ring of the guard's own security events.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "core/src/core_error.h"
#include "core/src/result.h"

namespace fv {

using LedgerHash = std::array<std::uint8_t, 32>;
using LedgerRecord = std::array<std::uint8_t, 49>;

// Kind bytes written to the ledger.
enum LedgerEventKind : std::uint8_t {
  kLedgerStateChange = 0,   // start, posture change, accepted change, confirmed rotation
  kLedgerRotationSent = 1,  // a broadcast writes 1 then 2 with the same time
  kLedgerRotationSealed = 2,
  kLedgerTakeover = 3,
  kLedgerEmptySlot = 0xFF,  // a slot never written
};

struct LedgerEntry {
  std::uint64_t seq = 0;
  std::uint64_t time = 0;
  LedgerHash hash{};
  std::uint8_t kind = kLedgerEmptySlot;
};

inline constexpr std::size_t kLedgerSlots = 256;

struct Ledger {
  std::array<LedgerEntry, kLedgerSlots> entries{};
  LedgerHash head{};
  std::uint64_t next_seq = 0;
  std::uint64_t start = 0;
  std::uint64_t count = 0;
};

LedgerRecord encode_ledger_record(const LedgerHash& previous_head, std::uint64_t seq,
                                  std::uint8_t kind, std::uint64_t time);
LedgerHash hash_ledger_record(const LedgerRecord& record);
Result<LedgerHash, CoreError> append_ledger_event(Ledger& ledger, std::uint8_t kind,
                                                  std::uint64_t time);
// Re-walks the chain; true when every walked entry hashes onto its predecessor.
bool check_ledger(const Ledger& ledger);
// The first 8 bytes of the head as 16 lower-case hex digits.
std::string ledger_head_text(const Ledger& ledger);

}  // namespace fv
