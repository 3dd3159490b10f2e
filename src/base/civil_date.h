// Calendar dates as day numbers, in the proleptic Gregorian calendar without time zones.
#pragma once

#include <cstdint>
#include <optional>

namespace fv {

// Whether the date is on the calendar: month 1 to 12 and day 1 to the month's length, 29 February
// only in a leap year (every fourth year, but not a century unless it divides by 400).
bool is_real_date(std::int64_t year, std::int64_t month, std::int64_t day);

// Days from 1970-01-01 to the given date (negative before it). `month` must be 1 to 12 and
// `day` 1 to 31 (a day past the month's end counts on into the next month: check the date with
// `is_real_date` first); none when the result does not fit in 64 bits.
std::optional<std::int64_t> days_from_civil(std::int64_t year, int month, int day);

}  // namespace fv
