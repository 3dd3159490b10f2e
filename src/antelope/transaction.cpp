/*
 * Builds a transaction from a chain-info reply and prepares it for signing and sending.
 * read_chain_info checks the reply and derives the expiration and block reference, which
 * pack_transaction writes ahead of the actions. The packed bytes then feed the signing digest, the
 * transaction id and the push body. All three must be given the same bytes, because a signature
 * over one packing does not cover another.
 */
#include "src/antelope/transaction.h"

#include <limits>
#include <optional>

#include "core/src/hex.h"
#include "core/src/sha256.h"
#include "src/base/civil_date.h"
#include "src/base/decimal.h"

namespace fv {
namespace {

// In "2024-01-02T03:04:05.500" the date is characters 0 to 9 and the time 11 to 18. The character
// between them and anything after the time are not examined.
constexpr std::size_t kDatePieceChars = 10;
constexpr std::size_t kTimePieceStart = 11;
constexpr std::size_t kTimePieceChars = 8;

// The first three pieces of `text` split at `separator`, each parsed; none for a missing one.
std::array<std::optional<std::int64_t>, 3> split_three(std::string_view text, char separator) {
  std::array<std::optional<std::int64_t>, 3> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (start > text.size()) break;
    const std::size_t end = text.find(separator, start);
    const std::size_t stop = end == std::string_view::npos ? text.size() : end;
    out[i] = parse_i64(text.substr(start, stop - start));
    // Moving one past the end marks the text as used up, so "12:30" yields 12, 30 and none. A
    // separator at the very end leaves start equal to the size, and the empty piece after it still
    // goes to parse_i64.
    start = end == std::string_view::npos ? text.size() + 1 : end + 1;
  }
  return out;
}

}  // namespace

std::string_view public_chain_id(Network network) {
  return network == Network::Testnet ? kTestnetChainId : kMainnetChainId;
}

Result<std::uint32_t, ChainError> parse_head_block_time(std::string_view text) {
  std::optional<std::string_view> date_piece;
  std::optional<std::string_view> time_piece;
  if (text.size() >= kDatePieceChars) date_piece = text.substr(0, kDatePieceChars);
  if (text.size() >= kTimePieceStart + kTimePieceChars) {
    time_piece = text.substr(kTimePieceStart, kTimePieceChars);
  }
  auto date = require_time_piece(date_piece, text);
  if (!date.ok()) return fail(date.error());
  auto clock = require_time_piece(time_piece, text);
  if (!clock.ok()) return fail(clock.error());

  const auto ymd = split_three(*date, '-');
  const auto hms = split_three(*clock, ':');
  std::int64_t parts[6] = {};
  for (std::size_t i = 0; i < 3; ++i) {
    auto d = require_time_number(ymd[i], text);
    if (!d.ok()) return fail(d.error());
    parts[i] = *d;
    auto t = require_time_number(hms[i], text);
    if (!t.ok()) return fail(t.error());
    parts[3 + i] = *t;
  }
  const std::int64_t year = parts[0], month = parts[1], day = parts[2];
  const std::int64_t hours = parts[3], minutes = parts[4], seconds = parts[5];
  // The date is checked before month and day are narrowed to int below. Second 60 is allowed for a
  // leap second and carries into the next minute, so 23:59:60 equals 00:00:00 of the following
  // day.
  if (!is_real_date(year, month, day) || hours < 0 || hours > 23 || minutes < 0 || minutes > 59 ||
      seconds < 0 || seconds > 60) {
    return fail(make_bad_time_error(text));
  }

  const auto days = days_from_civil(year, static_cast<int>(month), static_cast<int>(day));
  std::int64_t total = 0;
  // One day and 00:01:01 give 86400 + 61 = 86461. The builtins return true on overflow, which a
  // very large year could otherwise cause silently.
  if (!days || __builtin_mul_overflow(*days, 86400, &total) ||
      __builtin_add_overflow(total, 3600 * hours + 60 * minutes + seconds, &total)) {
    return fail(make_bad_time_error(text));
  }
  if (total < 0 || total > std::numeric_limits<std::uint32_t>::max()) {
    return fail(make_bad_time_error(text));
  }
  return static_cast<std::uint32_t>(total);
}

// The first bad member decides the error, and no partly filled ChainInfo is returned. The ttl is
// checked last, so a malformed reply is reported ahead of a ttl out of range.
Result<ChainInfo, ChainError> read_chain_info(const nlohmann::json& reply, std::uint32_t ttl_secs) {
  ChainInfo info;
  auto chain_id_text = require_str_field(reply, "chain_id");
  if (!chain_id_text.ok()) return fail(chain_id_text.error());
  auto chain_id = parse_hex_32(*chain_id_text);
  if (!chain_id.ok()) return fail(chain_id.error());
  info.chain_id = *chain_id;

  auto block_id_text = require_str_field(reply, "last_irreversible_block_id");
  if (!block_id_text.ok()) return fail(block_id_text.error());
  auto block_id = parse_hex_32(*block_id_text);
  if (!block_id.ok()) return fail(block_id.error());
  const auto& id = *block_id;
  // Bytes 8 to 11 of the block id are read least significant first: 01 02 03 04 gives 0x04030201.
  // The casts come before the shifts because a byte would otherwise promote to a signed int.
  info.ref_block_prefix =
      static_cast<std::uint32_t>(id[8]) | static_cast<std::uint32_t>(id[9]) << 8 |
      static_cast<std::uint32_t>(id[10]) << 16 | static_cast<std::uint32_t>(id[11]) << 24;

  const auto block_num = unsigned_member(reply, "last_irreversible_block_num");
  if (!block_num) return fail(bad_chain_info("missing last_irreversible_block_num"));
  // Keeps the low 16 bits, so block 70000 becomes 4464. The number and the id above must describe
  // the same block, or the chain rejects the reference.
  info.ref_block_num = static_cast<std::uint16_t>(*block_num & 0xFFFF);

  auto time_text = require_str_field(reply, "head_block_time");
  if (!time_text.ok()) return fail(time_text.error());
  auto head_time = parse_head_block_time(*time_text);
  if (!head_time.ok()) return fail(head_time.error());

  if (ttl_secs < kMinTransactionTtlSecs || ttl_secs > kMaxTransactionTtlSecs) {
    return fail(bad_chain_info("ttl out of range"));
  }
  // Added in 64 bits and then clamped: 4294967285 + 30 would wrap to 19 in 32 bits, an expiration
  // long past.
  const std::uint64_t expiration = std::uint64_t{*head_time} + ttl_secs;
  info.expiration = expiration > std::numeric_limits<std::uint32_t>::max()
                        ? std::numeric_limits<std::uint32_t>::max()
                        : static_cast<std::uint32_t>(expiration);
  return info;
}

// Order and widths are the chain's binary format. write_le takes its width from the field's type,
// so changing a type in ChainInfo or ChainAction changes the signed bytes.
std::vector<std::uint8_t> pack_transaction(const ChainInfo& info,
                                           const std::vector<ChainAction>& actions) {
  std::vector<std::uint8_t> out;
  out.reserve(512);
  write_le(out, info.expiration);
  write_le(out, info.ref_block_num);
  write_le(out, info.ref_block_prefix);
  write_varuint32(out, 0);  // max_net_usage_words
  out.push_back(0);         // max_cpu_usage_ms
  write_varuint32(out, 0);  // delay_sec
  write_varuint32(out, 0);  // context-free actions
  write_varuint32(out, static_cast<std::uint32_t>(actions.size()));
  for (const ChainAction& action : actions) {
    write_le(out, action.account);
    write_le(out, action.name);
    // Each action carries exactly one authorization: this count, then the actor and permission.
    write_varuint32(out, 1);
    write_le(out, action.actor);
    write_le(out, action.permission);
    write_varuint32(out, static_cast<std::uint32_t>(action.data.size()));
    out.insert(out.end(), action.data.begin(), action.data.end());
  }
  write_varuint32(out, 0);  // transaction extensions
  return out;
}

// Hashes the chain id, the packed transaction and 32 zero bytes, which fill the place of a
// context-free data digest. Including the chain id keeps a signature for one network from being
// valid on another.
std::array<std::uint8_t, 32> transaction_signing_digest(std::span<const std::uint8_t, 32> chain_id,
                                                        std::span<const std::uint8_t> packed) {
  std::vector<std::uint8_t> message;
  message.reserve(chain_id.size() + packed.size() + 32);
  message.insert(message.end(), chain_id.begin(), chain_id.end());
  message.insert(message.end(), packed.begin(), packed.end());
  message.insert(message.end(), 32, 0);
  return sha256(message);
}

// Covers the packed bytes alone, so the id is known before signing and differs from the signing
// digest.
std::string transaction_id(std::span<const std::uint8_t> packed) {
  const auto digest = sha256(packed);
  return hex_encode_32(digest);
}

// Compression 0 means packed_trx is the plain packed bytes in hex. dump() throws if the signature
// text is not valid UTF-8.
std::string push_transaction_body(std::span<const std::uint8_t> packed,
                                  std::string_view signature_text) {
  nlohmann::json body = nlohmann::json::object();
  body["compression"] = 0;
  body["packed_context_free_data"] = "";
  body["packed_trx"] = hex_encode(packed);
  body["signatures"] = nlohmann::json::array({std::string(signature_text)});
  return body.dump();
}

}  // namespace fv
