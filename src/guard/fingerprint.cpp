/*
 * Turns the JSON of an account's permissions into sorted text lines, so that two readings can be
 * compared as sets of strings. read_authority walks the reply through helpers that give a fallback
 * for a missing or mistyped member, and collects the lines in a set. A list longer than the cut is
 * read up to it and noted beside the lines. The separators are part of the text that is compared,
 * so changing one makes earlier fingerprints differ from new ones.
 */
#include "src/guard/fingerprint.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <string_view>

#include "src/antelope/account_read.h"
#include "src/antelope/public_key.h"
#include "src/base/utf8.h"

namespace fv {
namespace {

using json = nlohmann::json;

// A member of an object, or null for anything that is not an object or lacks it.
const json& member(const json& value, std::string_view key) {
  // Static because a reference to it is returned. Looking up a member of kNull gives kNull again,
  // so lookups chain without checks in between.
  static const json kNull;
  if (!value.is_object()) return kNull;
  const auto it = value.find(key);
  return it == value.end() ? kNull : *it;
}

// Text fields count only when they are strings.
std::string text_or(const json& value, std::string_view fallback, std::size_t max_chars) {
  // The fallback is for a value that is not a string; an empty string stays empty.
  if (!value.is_string()) return std::string(fallback);
  return sanitize_text(value.get_ref<const std::string&>(), max_chars);
}

std::string name_or(const json& value, std::string_view fallback) {
  if (!value.is_string()) return std::string(fallback);
  return sanitize_text(value.get_ref<const std::string&>(), kFingerprintMaxNameChars);
}

// Numbers count only when they are non-negative integers.
std::uint64_t count_or_zero(const json& value) {
  return json_unsigned(value).value_or(0);
}

// Calls `visit` for each of the first 64 elements when `list` is an array.
template <class Visit>
void for_each_entry(const json& list, Visit visit) {
  if (!list.is_array()) return;
  std::size_t seen = 0;
  for (const json& entry : list) {
    // Compared before it is raised: elements 1 to 64 are visited and the 65th ends the loop.
    if (seen++ == kFingerprintMaxEntries) break;
    visit(entry);
  }
}

// A list longer than the cut cannot be fingerprinted in full; the cut is noted, never silent.
bool over_cut(const json& list) {
  // Exactly 64 entries still fit, in step with for_each_entry.
  return list.is_array() && list.size() > kFingerprintMaxEntries;
}

std::string too_many(std::string_view holder, std::string_view what) {
  return std::string(holder) + " has more than " + std::to_string(kFingerprintMaxEntries) + " " +
         std::string(what) + " — more than this program can check in full";
}

const std::string kMiddleDot = "\xC2\xB7";  // U+00B7
// Must stay below kMiddleDot: these strings are initialised in the order they are written.
const std::string kSep = " " + kMiddleDot + " ";
const std::string kArrow = " \xE2\x86\x90 ";  // U+2190
const std::string kMinus = "\xE2\x88\x92 ";   // U+2212

}  // namespace

Fingerprint make_fingerprint(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  // unique drops only neighbours that are equal, so the sort has to come first.
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
  return lines;
}

Result<AuthorityReading, std::string> read_authority(const json& reply) {
  const json& permissions = member(reply, "permissions");
  if (!permissions.is_array()) return fail(std::string("response has no permissions array"));
  // Fails rather than giving an empty fingerprint, against which a diff would show each old line
  // as removed.
  if (permissions.empty()) return fail(std::string("account has no permissions"));

  AuthorityReading reading;
  if (over_cut(permissions)) reading.beyond_limit.push_back(too_many("account", "permissions"));
  // The set gives the order and uniqueness that Fingerprint requires: the same key listed twice
  // with the same weight leaves one line.
  std::set<std::string> lines;
  for_each_entry(permissions, [&](const json& permission) {
    const std::string perm = name_or(member(permission, "perm_name"), "?");
    std::string parent = name_or(member(permission, "parent"), "");
    // A parent that is absent, not a string or empty after cleaning reads as the root.
    if (parent.empty()) parent = "(root)";
    const json& auth = member(permission, "required_auth");
    for (const char* list : {"keys", "accounts", "waits"}) {
      if (over_cut(member(auth, list))) {
        reading.beyond_limit.push_back(too_many("permission " + perm, list));
      }
    }
    if (over_cut(member(permission, "linked_actions"))) {
      reading.beyond_limit.push_back(too_many("permission " + perm, "linked actions"));
    }
    const std::uint64_t threshold = count_or_zero(member(auth, "threshold"));
    // For example "active ← owner · threshold 1".
    lines.insert(perm + kArrow + parent + kSep + "threshold " + std::to_string(threshold));

    if (permission.is_object() && permission.contains("required_auth")) {
      for_each_entry(member(auth, "keys"), [&](const json& entry) {
        // The text is cut to kFingerprintMaxKeyChars before it is normalised; a key that is not a
        // string goes in as "?".
        const std::string key =
            normalize_key_text(text_or(member(entry, "key"), "?", kFingerprintMaxKeyChars));
        lines.insert(perm + kSep + "key " + key + kSep + "w" +
                     std::to_string(count_or_zero(member(entry, "weight"))));
      });
      for_each_entry(member(auth, "accounts"), [&](const json& entry) {
        // The actor and its permission sit one object deeper than the weight, giving for example
        // "owner · account alice@active · w1".
        const json& level = member(entry, "permission");
        const std::string actor = name_or(member(level, "actor"), "?");
        const std::string level_perm = name_or(member(level, "permission"), "?");
        lines.insert(perm + kSep + "account " + actor + "@" + level_perm + kSep + "w" +
                     std::to_string(count_or_zero(member(entry, "weight"))));
      });
      // A wait of 3600 seconds with weight 1 on active becomes "active · wait 3600s · w1".
      for_each_entry(member(auth, "waits"), [&](const json& entry) {
        lines.insert(perm + kSep + "wait " +
                     std::to_string(count_or_zero(member(entry, "wait_sec"))) + "s" + kSep + "w" +
                     std::to_string(count_or_zero(member(entry, "weight"))));
      });
    }
    // Links belong to the permission itself, not to required_auth, so they are read even when that
    // is absent. An entry without an action string shows "*".
    for_each_entry(member(permission, "linked_actions"), [&](const json& entry) {
      lines.insert(perm + kSep + "linked " + name_or(member(entry, "account"), "?") +
                   "::" + name_or(member(entry, "action"), "*"));
    });
  });
  // The set is already in byte order without duplicates, so make_fingerprint is not needed.
  reading.lines.assign(lines.begin(), lines.end());
  return reading;
}

std::vector<std::string> diff_fingerprints(const std::vector<std::string>& older,
                                           const std::vector<std::string>& newer) {
  // Sets make the result independent of the order and duplicates of the input. A changed line
  // shows twice: a weight going from 1 to 2 gives "+ … w2" and "− … w1".
  const std::set<std::string> old_set(older.begin(), older.end());
  const std::set<std::string> new_set(newer.begin(), newer.end());
  std::vector<std::string> changes;
  for (const auto& line : new_set) {
    if (!old_set.contains(line)) changes.push_back("+ " + line);
  }
  for (const auto& line : old_set) {
    if (!new_set.contains(line)) changes.push_back(kMinus + line);
  }
  return changes;
}

std::size_t fingerprint_key_count(const Fingerprint& lines) {
  // The separator in front keeps a permission that is itself named "key" from matching: "key ←
  // owner · threshold 1" is not counted.
  const std::string marker = kSep + "key ";
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& line) {
    return line.find(marker) != std::string::npos;
  }));
}

}  // namespace fv
