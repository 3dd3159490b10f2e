/*
 * Checks, lists and changes the tracked API keys, and turns their dates into days left and feed
 * messages. Nothing is cached: each operation loads the file anew under one mutex, and a change
 * holds that mutex until its save returns. Dates are compared as day numbers since 1970-01-01,
 * with one threshold for both the list reply and the start-up warnings. Problems found while
 * loading travel with the list, so that the reply, the feed or the save can tell of them.
 */
#include "src/apiexpiry/expiry.h"

#include <algorithm>
#include <mutex>
#include <span>
#include <utility>

#include <nlohmann/json.hpp>

#include "src/apivault/key_detector.h"
#include "src/base/civil_date.h"
#include "src/base/clock.h"
#include "src/base/decimal.h"
#include "src/base/text.h"
#include "src/base/utf8.h"

namespace fv {
namespace {

using json = nlohmann::json;

// The list reply sends these names in this order, and validation compares them exactly, case
// included. Loading validates too, so renaming or removing one makes the stored entries that use
// it be reported as problems and left out.
constexpr std::string_view kProviders[] = {"Anthropic",     "OpenAI", "GitHub", "Stripe",
                                           "AWS",           "Google", "Slack",  "Hugging Face",
                                           "XPR / WebAuth", "Other"};

// Add and remove each read, change and rewrite the whole file: one at a time, so that two
// requests at once cannot lose a change.
std::mutex& expiry_file_mutex() {
  // Allocated once and never deleted, so the mutex stays usable while the process shuts down.
  static std::mutex* const mutex = new std::mutex();
  return *mutex;
}

bool has_refused_character(std::string_view label) {
  if (has_control_character(label)) return true;
  return label.find_first_of("\"<>\\") != std::string_view::npos;
}

}  // namespace

// Reports the first fault only, in the order name, provider, date. The name and date are stored
// trimmed, but the provider must match as given. A stricter rule here also applies to entries
// already in the file, because load_expiry_list passes each of them through this function.
Result<ExpiryEntry, std::string> validate_expiry_entry(std::string_view label,
                                                       std::string_view provider,
                                                       std::string_view expires) {
  const std::string_view trimmed = trim_white_space(label);
  if (trimmed.empty()) return fail(std::string("give the key a name, e.g. \"Main Anthropic key\""));
  // Characters are counted, not bytes: 40 two-byte letters pass although they fill 80 bytes.
  if (utf8_char_count(trimmed) > kExpiryMaxLabelChars) {
    return fail("name is too long (max " + std::to_string(kExpiryMaxLabelChars) + " characters)");
  }
  // The message is a fixed text that does not repeat the name, which may itself be a key.
  if (name_looks_like_key(trimmed)) return fail(std::string(kNameLooksLikeKey));
  if (has_refused_character(trimmed))
    return fail(std::string("name has characters that aren't allowed"));
  if (std::find(std::begin(kProviders), std::end(kProviders), provider) == std::end(kProviders)) {
    return fail(std::string("pick a provider from the list"));
  }
  if (!parse_expiry_date(expires)) {
    return fail(std::string("expiry date must be a real date (YYYY-MM-DD)"));
  }
  return ExpiryEntry{std::string(trimmed), std::string(provider),
                     std::string(trim_white_space(expires))};
}

std::optional<std::int64_t> parse_expiry_date(std::string_view text) {
  text = trim_white_space(text);
  // The fixed length and dash positions keep the three cuts below in range. "2025-1-05" has nine
  // characters and is refused.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const auto year = parse_u64(text.substr(0, 4));
  const auto month = parse_u64(text.substr(5, 2));
  const auto day = parse_u64(text.substr(8, 2));
  if (!year.ok() || !month.ok() || !day.ok()) return std::nullopt;
  if (*year < 2000 || *year > 2200) return std::nullopt;
  // Four and two digits: every part fits.
  const auto y = static_cast<std::int64_t>(*year);
  const auto m = static_cast<std::int64_t>(*month);
  const auto d = static_cast<std::int64_t>(*day);
  // Has to come before the conversion, so that a date such as 2023-02-29 is refused and not
  // counted as some other day. 2000-01-01 passes and gives 10957.
  if (!is_real_date(y, m, d)) return std::nullopt;
  return days_from_civil(y, static_cast<int>(m), static_cast<int>(d));
}

std::int64_t today_day_number() {
  // The division drops the part of the day already gone, so the number changes at midnight UTC,
  // whatever the local time zone.
  return static_cast<std::int64_t>(unix_time_now() / 86400);
}

std::optional<std::int64_t> days_left(std::string_view expires, std::int64_t today) {
  const auto day = parse_expiry_date(expires);
  if (!day) return std::nullopt;
  std::int64_t left = 0;
  // `today` is the caller's and may be any value, so the subtraction is checked for overflow. The
  // result is 0 on the expiry day itself and negative after it.
  if (__builtin_sub_overflow(*day, today, &left)) return std::nullopt;
  return left;
}

namespace {

// The next entry of `rest` that has days left, with them; `rest` moves past it.
std::optional<std::pair<std::int64_t, const ExpiryEntry*>> next_dated_expiry(
    std::span<const ExpiryEntry>& rest, std::int64_t today) {
  // Entries without a usable date are passed over, so nullopt means the end of the list. The
  // returned pointer leads into the caller's entries, which must stay alive and unchanged while it
  // is used.
  while (!rest.empty()) {
    const ExpiryEntry& entry = rest.front();
    rest = rest.subspan(1);
    if (const auto left = days_left(entry.expires, today)) return std::pair(*left, &entry);
  }
  return std::nullopt;
}

bool expiry_label_differs(std::string_view requested, std::string_view entry_label) {
  // Only the requested name is trimmed, because stored names were trimmed by validation.
  return !equal_ignoring_ascii_case(trim_white_space(requested), entry_label);
}

}  // namespace

std::string expiry_list_body(std::int64_t today) {
  // Read under the changes' lock: never between the steps of a change.
  std::unique_lock<std::mutex> serial(expiry_file_mutex());
  const ExpiryList list = load_expiry_list();
  // The loaded list is this call's own, so sorting and building the reply need not hold up a
  // change.
  serial.unlock();
  const std::vector<ExpiryEntry>& entries = list.entries;
  std::vector<std::pair<std::int64_t, const ExpiryEntry*>> dated;
  std::span<const ExpiryEntry> rest(entries);
  while (const auto next = next_dated_expiry(rest, today)) dated.push_back(*next);
  // Soonest first, with the long expired at the top; the stable sort keeps file order among
  // entries with equal days left.
  std::stable_sort(dated.begin(), dated.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  json items = json::array();
  for (const auto& [left, entry] : dated) {
    // With the threshold at 15, -1 is "expired", 0 and 14 are "soon" and 15 is "ok".
    const char* status = left < 0 ? "expired" : left < kExpirySoonDays ? "soon" : "ok";
    items.push_back({{"days_left", left},
                     {"expires", entry->expires},
                     {"label", entry->label},
                     {"provider", entry->provider},
                     {"status", status}});
  }
  json providers = json::array();
  for (std::string_view name : kProviders) providers.push_back(name);
  json body = {{"items", std::move(items)}, {"ok", true}, {"providers", std::move(providers)}};
  if (!list.problems.empty()) body["damaged"] = expiry_damage_text(list);
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

ExpiryChange add_expiry_entry(std::string_view label, std::string_view provider,
                              std::string_view expires) {
  ExpiryChange refused;
  // Needs no file, so bad input is refused before the lock is taken.
  auto entry = validate_expiry_entry(label, provider, expires);
  if (!entry) {
    refused.outcome = fail(entry.error());
    return refused;
  }
  const std::lock_guard<std::mutex> serial(expiry_file_mutex());
  const ExpiryList list = load_expiry_list();
  for (const ExpiryEntry& tracked : list.entries) {
    // "Main Key" and "main key" count as one name; letters outside ASCII must match exactly.
    if (equal_ignoring_ascii_case(tracked.label, entry->label)) {
      refused.outcome = fail(std::string("a key with that name is already tracked"));
      return refused;
    }
  }
  if (list.entries.size() >= kExpiryMaxEntries) {
    refused.outcome = fail("tracking limit reached (" + std::to_string(kExpiryMaxEntries) + ")");
    return refused;
  }
  std::vector<ExpiryEntry> entries = list.entries;
  entries.push_back(std::move(*entry));
  // The loaded list goes along with the new entries because its problems decide whether the old
  // file must be kept aside before it is replaced.
  return save_expiry_list(list, entries);
}

ExpiryChange remove_expiry_entry(std::string_view label) {
  const std::lock_guard<std::mutex> serial(expiry_file_mutex());
  const ExpiryList list = load_expiry_list();
  std::vector<ExpiryEntry> entries = list.entries;
  // Erases every match, since loading does not look for duplicates and the file may hold two
  // spellings of one name.
  std::erase_if(
      entries, [&](const ExpiryEntry& entry) { return !expiry_label_differs(label, entry.label); });
  // Equal sizes mean that nothing matched; returning here leaves the file, damaged or not,
  // untouched.
  if (entries.size() == list.entries.size()) {
    ExpiryChange refused;
    refused.outcome = fail(std::string("no key with that name"));
    return refused;
  }
  return save_expiry_list(list, entries);
}

// Does not look at `outcome`: the caller must answer a failed change itself.
std::string expiry_change_body(const ExpiryChange& change) {
  json body = {{"ok", true}};
  if (change.kept_aside) body["kept_aside"] = *change.kept_aside;
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

void post_expiry_kept_aside(GuardLock& lock, const ExpiryChange& change) {
  if (!change.kept_aside) return;
  // The save fills `damage` before it sets `kept_aside`, so both are there for this message.
  append_feed_event(lock, kFeedErr,
                    "API-key expiry list " + std::string(kExpiryFileName) +
                        " could not be read — " + change.damage + "; kept aside as " +
                        *change.kept_aside + " — the new list keeps only what could be read");
}

void post_expiry_warnings(GuardLock& lock) {
  const std::int64_t today = today_day_number();
  std::unique_lock<std::mutex> serial(expiry_file_mutex());
  const ExpiryList list = load_expiry_list();
  // `list` outlives the loop below, which points into its entries; the file itself is no longer
  // needed, so the mutex is not held while events are posted.
  serial.unlock();
  if (!list.problems.empty()) {
    append_feed_event(lock, kFeedErr,
                      "API-key expiry list " + std::string(kExpiryFileName) +
                          " could not be read — " + expiry_damage_text(list) +
                          "; reminders come only from what could be read, and the file is kept "
                          "aside before the list is next changed");
  }
  std::span<const ExpiryEntry> rest(list.entries);
  while (const auto next = next_dated_expiry(rest, today)) {
    const auto& [left, entry] = *next;
    // A key with 14 days left is warned about and one with 15 is not.
    if (left >= kExpirySoonDays) continue;
    // A key that expires today has 0 days left and takes the other branch, as "expires in 0
    // day(s)"; -3 is told here as "EXPIRED 3 day(s) ago".
    if (left < 0) {
      append_feed_event(lock, kFeedErr,
                        "API key \"" + entry->label + "\" (" + entry->provider + ") EXPIRED " +
                            std::to_string(-left) + " day(s) ago — replace it");
    } else {
      append_feed_event(lock, kFeedWatch,
                        "API key \"" + entry->label + "\" (" + entry->provider + ") expires in " +
                            std::to_string(left) + " day(s) — renew it before it lapses");
    }
  }
}

}  // namespace fv
