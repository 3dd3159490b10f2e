// Decimal numbers read from text: settings, headers, versions, dates and chain replies.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/src/result.h"

namespace fv {

enum class DecimalError { NotANumber, TooLarge };

// One or more ASCII digits and nothing else (no sign, no white space). TooLarge when every
// character is a digit but the value passes 64 bits.
Result<std::uint64_t, DecimalError> parse_u64(std::string_view text);

// A signed 64-bit decimal with an optional sign; none on anything else or on overflow.
std::optional<std::int64_t> parse_i64(std::string_view text);

}  // namespace fv
