/*
 * Strict decimal parsing that accepts digits alone, with one leading sign for the signed form, and
 * refuses spaces, empty text and values out of range.
 */
#include "src/base/decimal.h"

#include <limits>

namespace fv {

Result<std::uint64_t, DecimalError> parse_u64(std::string_view text) {
  if (text.empty()) return fail(DecimalError::NotANumber);
  std::uint64_t value = 0;
  bool too_large = false;
  for (char c : text) {
    if (c < '0' || c > '9') return fail(DecimalError::NotANumber);
    // Overflow is only noted, so a later bad character still wins: twenty nines followed by x are
    // NotANumber, not TooLarge.
    too_large = too_large || __builtin_mul_overflow(value, 10u, &value) ||
                __builtin_add_overflow(value, static_cast<unsigned>(c - '0'), &value);
  }
  if (too_large) return fail(DecimalError::TooLarge);
  return value;
}

std::optional<std::int64_t> parse_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulated as a negative number, whose range is one larger.
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_sub_overflow(value, digit, &value)) {
      return std::nullopt;
    }
  }
  if (negative) return value;
  // 9223372036854775808 without a minus sign accumulates to the minimum, which has no positive
  // counterpart; with the sign it was returned above.
  if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
  return -value;
}

}  // namespace fv
