// The rotation statement: the short byte string the signature suite signs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/src/core_error.h"
#include "core/src/result.h"

namespace fv {

inline constexpr std::size_t kAccountIdMaxBytes = 24;
inline constexpr std::size_t kRotationStatementCapacity = 64;

using RotationStatementBuffer = std::array<std::uint8_t, kRotationStatementCapacity>;

// Any bytes are allowed; no account-name rule is applied here.
struct AccountId {
  std::array<std::uint8_t, kAccountIdMaxBytes> bytes{};  // zero after the name
  std::uint8_t len = 0;
};

struct RotationStatement {
  std::uint64_t counter = 0;
  AccountId account;
  std::uint8_t first_param = 0;
  std::uint8_t second_param = 0;
};

// Length when there are more than 24 bytes.
Result<AccountId, CoreError> make_account_id(std::span<const std::uint8_t> bytes);

// Writes "FERROVANTIS-ROT-v1" || account || first_param || second_param || counter (big-endian)
// and returns the length written, at most 64 (52 for the longest account). An account id whose
// len exceeds its buffer gives Length rather than signing bytes it does not hold.
Result<std::size_t, CoreError> encode_rotation_statement(const RotationStatement& statement,
                                                         RotationStatementBuffer& out);

}  // namespace fv
