#include "src/base/civil_date.h"

namespace fv {
namespace {

// Floor division, for the era of a year before 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

bool is_real_date(std::int64_t year, std::int64_t month, std::int64_t day) {
  static constexpr std::int64_t kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= (month == 2 && leap ? 29 : kMonthDays[month - 1]);
}

std::optional<std::int64_t> days_from_civil(std::int64_t year, int month, int day) {
  // March-based years put the leap day last; every step that can overflow is checked.
  std::int64_t y = year;
  if (month <= 2 && __builtin_sub_overflow(y, 1, &y)) return std::nullopt;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - 400 * era;  // 0..399, cannot overflow
  const std::int64_t mp = (month + 9) % 12;
  const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const std::int64_t doe = 365 * yoe + yoe / 4 - yoe / 100 + doy;
  std::int64_t days = 0;
  if (__builtin_mul_overflow(era, 146097, &days) || __builtin_add_overflow(days, doe, &days) ||
      __builtin_sub_overflow(days, 719468, &days)) {
    return std::nullopt;
  }
  return days;
}

}  // namespace fv
