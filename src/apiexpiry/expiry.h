// The API-key expiry tracker: names, providers and expiry dates only, never a key, kept in
// apikey-expiry.json in the top data folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/result.h"
#include "src/apiexpiry/expiry_file.h"
#include "src/guard/guard_state.h"

namespace fv {

inline constexpr std::size_t kExpiryMaxLabelChars = 40;
inline constexpr std::size_t kExpiryMaxEntries = 100;
inline constexpr std::int64_t kExpirySoonDays = 15;
// A larger list file is not read: a hundred entries fill some 25 KB.
inline constexpr std::size_t kExpiryFileMaxBytes = 1024 * 1024;

// The only way an entry is made, for console input and for the file alike.
Result<ExpiryEntry, std::string> validate_expiry_entry(std::string_view label,
                                                       std::string_view provider,
                                                       std::string_view expires);

// Days since 1970-01-01 of a real date "YYYY-MM-DD" (year 2000 to 2200), white space around it
// allowed.
std::optional<std::int64_t> parse_expiry_date(std::string_view text);
std::int64_t today_day_number();
std::optional<std::int64_t> days_left(std::string_view expires, std::int64_t today);

// The routes' work. The list reply is compact JSON, with "damaged" saying what is wrong with a
// damaged file. Add and remove answer success or a message, and name the file a damaged list was
// kept aside as.
std::string expiry_list_body(std::int64_t today);
ExpiryChange add_expiry_entry(std::string_view label, std::string_view provider,
                              std::string_view expires);
ExpiryChange remove_expiry_entry(std::string_view label);

// The reply to a change that succeeded: {"ok":true}, with "kept_aside" when a damaged list was.
std::string expiry_change_body(const ExpiryChange& change);

// The feed event for a damaged list that a change kept aside; nothing when none was.
void post_expiry_kept_aside(GuardLock& lock, const ExpiryChange& change);

// Start-up feed warnings for keys that expired or expire within 14 days, in file order, after
// one that says so when the list is damaged.
void post_expiry_warnings(GuardLock& lock);

}  // namespace fv
