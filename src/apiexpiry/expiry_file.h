// apikey-expiry.json: read with what is wrong in it, and saved over only once a damaged file has
// been kept aside.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/result.h"

namespace fv {

inline constexpr std::string_view kExpiryFileName = "apikey-expiry.json";

// One tracked key; made only by validate_expiry_entry.
struct ExpiryEntry {
  std::string label;     // trimmed, 1 to 40 characters
  std::string provider;  // one of the ten names
  std::string expires;   // "YYYY-MM-DD", trimmed
  bool operator==(const ExpiryEntry&) const = default;
};

// The list as the file holds it.
struct ExpiryList {
  std::vector<ExpiryEntry> entries;  // the sound entries, in file order, at most 100
  // What is wrong with the file, first fault first; empty when it is sound or missing. Anything
  // this program does not write counts: the file cannot be read, is not UTF-8 text, holds a NUL
  // byte, is not a JSON array, or holds an entry that fails the rules or one past the 100th.
  std::vector<std::string> problems;
};

// <data folder>/apikey-expiry.json; none without a home folder.
std::optional<std::filesystem::path> expiry_file_path();

// Never fails: a missing file is an empty list, and of a damaged one whatever is sound loads.
ExpiryList load_expiry_list();

// The first problem, with how many more there are: "not a JSON array", "entry 2: … (and 1 more)".
std::string expiry_damage_text(const ExpiryList& list);

// What a change of the list did.
struct ExpiryChange {
  Result<void, std::string> outcome;
  // The second name a damaged list was kept aside under before the new list was saved over it;
  // none when the list was sound, or when the new list could not be saved (the damaged list then
  // stays in place).
  std::optional<std::string> kept_aside;
  std::string damage;  // expiry_damage_text of the list kept aside
};

// Saves `entries` in place of `loaded`, the list they were made from. A damaged file is first
// given a second name (keep_damaged_copy) and stays in place until the new list replaces it; what
// is no file at all (a folder) is moved aside. When neither can be done nothing is saved over it
// and the change is refused with both reasons.
ExpiryChange save_expiry_list(const ExpiryList& loaded, const std::vector<ExpiryEntry>& entries);

}  // namespace fv
