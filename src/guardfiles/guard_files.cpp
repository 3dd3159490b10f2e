#include "src/guardfiles/guard_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "src/antelope/account_read.h"
#include "src/antelope/public_key.h"
#include "src/base/clock.h"
#include "src/base/unique_fd.h"
#include "src/base/utf8.h"
#include "src/base/write_all.h"
#include "src/guard/rotation_settings.h"
#include "src/platform/platform.h"

namespace fv {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr std::string_view kAccountsFile = "accounts.txt";
constexpr std::string_view kBaselinesFile = "baselines.json";
constexpr std::string_view kRotationFile = "rotation.json";

constexpr std::string_view kSealNotSaved = "SEAL NOT SAVED @";
constexpr std::string_view kSavedAgain = "SAVED AGAIN ";
constexpr std::string_view kRemoved = "REMOVED @";
// How much of the end of alerts.log a start reads for seals that were never saved. Were an
// outage's line pushed out of it, the account would be sealed as a new one.
constexpr std::size_t kAlertLogTailBytes = 4 * 1024 * 1024;

// What is wrong with one guard file at start-up. Each problem spoils only its own member; the
// file as a whole is kept aside and reported.
struct FileDamage {
  std::string file;
  std::vector<std::string> problems;
};

// Text from a damaged file inside a message: a short, valid piece of it, without control
// characters (a NUL would cut the notification's text short).
std::string quote_short(std::string_view text) {
  // Appended in place: GCC 12 cannot bound a literal put in front of a string (-Wrestrict).
  std::string quoted = "\"";
  quoted += sanitize_text(first_chars(text, 40), 40);
  quoted += '"';
  return quoted;
}

// A guard file's bytes; none when it is missing or cannot be read (then the reason is noted).
std::optional<std::string> read_guard_file(const GuardState& state, FileDamage& damage) {
  const auto path = data_file_path(state, damage.file);
  if (!path) return std::nullopt;
  auto bytes = read_regular_file(*path, kGuardFileMaxBytes);
  if (!bytes.ok()) {
    // A data folder that is no folder holds no guard files; the first save says why it fails.
    std::error_code ignored;
    if (fs::is_directory(path->parent_path(), ignored)) {
      damage.problems.push_back("cannot be read: " + bytes.error());
    }
    return std::nullopt;
  }
  if (*bytes && !is_valid_utf8(**bytes)) damage.problems.push_back("not UTF-8 text");
  // The JSON reader takes a NUL for the end of its input: whatever follows one would go unseen.
  if (*bytes && (*bytes)->find('\0') != std::string::npos) {
    damage.problems.push_back("holds a NUL byte");
  }
  return std::move(*bytes);
}

// accounts.txt: valid names, one a line, at most 64 kept lines (repeats included). A line that
// is neither blank nor a valid name spoils only itself. Every line this program writes ends with
// a line feed, so a last line without one was cut short and is not taken as a name.
std::vector<std::string> parse_accounts_text(std::string_view text, FileDamage& damage) {
  std::string_view cut;
  const std::size_t last_feed = text.rfind('\n');
  if (last_feed == std::string_view::npos) {
    cut = text;
    text = {};
  } else {
    cut = text.substr(last_feed + 1);
    text = text.substr(0, last_feed + 1);
  }
  std::vector<std::string> names;
  std::size_t line_number = 0;
  while (!text.empty() && names.size() < kMaxWatchedAccounts) {
    ++line_number;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_white_space(line);
    if (is_valid_account_name(line)) {
      names.emplace_back(line);
    } else if (!line.empty()) {
      damage.problems.push_back("line " + std::to_string(line_number) + " " + quote_short(line) +
                                " is not a valid account name");
    }
  }
  if (!cut.empty()) {
    line_number += static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    damage.problems.push_back("line " + std::to_string(line_number) + " " + quote_short(cut) +
                              " has no line feed: cut short");
  }
  return names;
}

// The members of a JSON object, in file order. Of a file that does not parse, the members that
// were complete before the fault still count; `error` then says what is wrong.
// A member nested too deep to be read stands as a discarded value.
struct JsonMembers {
  std::vector<std::pair<std::string, json>> members;
  std::optional<std::string> error;
  std::optional<std::string> cut;  // the name of the member whose value the fault cut off
};

const std::string kTooDeep = "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";

JsonMembers parse_json_members(const std::string& text) {
  JsonMembers out;
  bool top_is_object = false;
  bool too_deep = false;  // since the current member began
  bool in_member = false;
  std::string key;
  const json::parser_callback_t collect = [&](int depth, json::parse_event_t event, json& parsed) {
    const bool opens =
        event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
    // Nothing nested deeper than the chain reader allows is ever built: copying or freeing such a
    // value recurses once per level. The parser itself does not recurse.
    if (opens && static_cast<std::size_t>(depth) >= kMaxJsonDepth) {
      too_deep = true;
      return false;
    }
    if (depth == 0 && event == json::parse_event_t::object_start) top_is_object = true;
    if (!top_is_object || depth != 1) return true;
    switch (event) {
      case json::parse_event_t::key:
        key = parsed.get<std::string>();
        too_deep = false;
        in_member = true;
        break;
      case json::parse_event_t::value:
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        in_member = false;
        if (too_deep) {
          out.members.emplace_back(key, json(json::value_t::discarded));
          return false;
        }
        out.members.emplace_back(key, parsed);
        break;
      default:
        break;
    }
    return true;
  };
  try {
    const json doc = json::parse(text, collect, true);
    if (!doc.is_object()) {
      out.members.clear();
      out.error = too_deep ? kTooDeep : "not a JSON object";
    }
  } catch (const json::exception& e) {
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at line 3, ..." without the tag in front.
    const std::size_t tag = what.find("] ");
    if (what.rfind("[json.", 0) == 0 && tag != std::string::npos) what.erase(0, tag + 2);
    out.error = "not valid JSON: " + what;
    if (!top_is_object) out.members.clear();
    if (top_is_object && in_member) out.cut = key;
  }
  return out;
}

// What baselines.json holds, by account name.
struct StoredBaselines {
  std::map<std::string, std::vector<std::string>> sealed;
  // The lost-baseline mark, or a member spoilt by damage: the account was guarded, its seal is
  // gone.
  std::set<std::string> lost;

  bool holds(const std::string& name) const { return sealed.contains(name) || lost.contains(name); }
};

// baselines.json: an object of text arrays. A member of another shape spoils only itself.
StoredBaselines parse_baselines_text(const std::string& text, FileDamage& damage) {
  const JsonMembers doc = parse_json_members(text);
  if (doc.error) damage.problems.push_back(*doc.error);
  StoredBaselines stored;
  for (const auto& [name, lines] : doc.members) {
    // A later member of the same name wins, spoilt or not.
    stored.sealed.erase(name);
    stored.lost.erase(name);
    const std::string who = "member " + quote_short(name);
    if (!is_valid_account_name(name)) {
      damage.problems.push_back(who + " is not a valid account name");
      continue;
    }
    if (lines.is_discarded()) {
      damage.problems.push_back(who + " is " + kTooDeep);
      stored.lost.insert(name);
      continue;
    }
    bool whole = lines.is_array();
    for (std::size_t i = 0; whole && i < lines.size(); ++i) whole = lines[i].is_string();
    if (!whole) {
      damage.problems.push_back(who + " is not a list of texts");
      stored.lost.insert(name);
      continue;
    }
    std::vector<std::string> list;
    for (const auto& line : lines) list.push_back(line.get<std::string>());
    if (std::find(list.begin(), list.end(), kLostBaselineLine) != list.end()) {
      // This program writes the mark alone; beside other lines it would read as a takeover that
      // claims a fresh seal which never happens.
      if (list.size() != 1) {
        damage.problems.push_back(who + " holds the lost-baseline mark beside other lines");
      }
      stored.lost.insert(name);
      continue;
    }
    stored.sealed[name] = std::move(list);
  }
  // A member cut off by the fault still names an account that was guarded.
  if (doc.cut && is_valid_account_name(*doc.cut)) {
    stored.sealed.erase(*doc.cut);
    stored.lost.insert(*doc.cut);
  }
  return stored;
}

// A stored key line in canonical key text, so a legacy key matches the chain's PUB_K1_ form.
std::string normalize_baseline_line(const std::string& line) {
  static const std::string kKeyMark = " \xC2\xB7 key ";
  static const std::string kSep = " \xC2\xB7 ";
  const std::size_t mark = line.find(kKeyMark);
  if (mark == std::string::npos) return line;
  const std::string perm = line.substr(0, mark);
  const std::string rest = line.substr(mark + kKeyMark.size());
  const std::size_t sep = rest.find(kSep);
  if (sep == std::string::npos) return line;
  return perm + kKeyMark + normalize_key_text(rest.substr(0, sep)) + kSep +
         rest.substr(sep + kSep.size());
}

// rotation.json, once the accounts are known. A malformed member falls back to alert only, with
// no backup keys, and spoils nothing else. Removing an account keeps its settings, so the file
// may hold more members than are kept: the guarded accounts' settings always load, then others
// in name order up to the limit. Returns the names of the members left out.
std::vector<std::string> load_rotation_settings(const std::string& text, GuardState& state,
                                                FileDamage& damage) {
  JsonMembers parsed = parse_json_members(text);
  if (parsed.error) damage.problems.push_back(*parsed.error);
  std::map<std::string, json> doc;  // byte order of names; a later member of a name wins
  for (auto& [name, member] : parsed.members) doc[name] = std::move(member);
  std::vector<const std::pair<const std::string, json>*> kept;
  for (const auto& account : state.accounts) {
    if (const auto it = doc.find(account.name); it != doc.end()) kept.push_back(&*it);
  }
  std::vector<std::string> left_out;
  for (const auto& member : doc) {
    if (find_account(state, member.first) != nullptr) continue;
    if (kept.size() < kMaxRotationMembers) {
      kept.push_back(&member);
    } else {
      left_out.push_back(member.first);
    }
  }
  for (const auto* entry : kept) {
    const std::string& name = entry->first;
    const json& member = entry->second;
    const std::string who = "member " + quote_short(name);
    if (!is_valid_account_name(name)) {
      damage.problems.push_back(who + " is not a valid account name");
      continue;
    }
    RotationSettings settings;
    if (member.is_discarded()) {
      damage.problems.push_back(who + " is " + kTooDeep);
      state.rotation_settings[name] = std::move(settings);
      continue;
    }
    const json* mode = nullptr;
    const json* backups = nullptr;
    if (member.is_object()) {
      if (const auto it = member.find("mode"); it != member.end()) mode = &*it;
      if (const auto it = member.find("backups"); it != member.end()) backups = &*it;
    }
    if (mode != nullptr && mode->is_string()) {
      const auto known = parse_rotation_mode(mode->get_ref<const std::string&>());
      if (!known) damage.problems.push_back(who + " has an unknown mode");
      settings.mode = known.value_or(RotationMode::Alert);
    } else {
      damage.problems.push_back(who + " has no mode");
    }
    if (backups == nullptr || !backups->is_array()) {
      damage.problems.push_back(who + " has no list of backup keys");
      settings.mode = RotationMode::Alert;
    } else {
      std::string joined;
      bool first = true;
      for (const auto& element : *backups) {
        if (!element.is_string()) {
          damage.problems.push_back(who + " has a backup key that is not a text");
          continue;
        }
        if (!first) joined += ',';
        joined += element.get_ref<const std::string&>();
        first = false;
      }
      auto keys = parse_backup_keys(joined);
      if (!keys.ok()) {
        damage.problems.push_back(who + ": " + keys.error());
        settings.mode = RotationMode::Alert;
      } else {
        settings.backups = std::move(*keys);
        if (settings.backups.empty()) settings.mode = RotationMode::Alert;
      }
    }
    state.rotation_settings[name] = std::move(settings);
  }
  return left_out;
}

// What a damaged file means for the accounts, in the feed and in the notification.
struct DamageConsequence {
  std::string_view feed;
  std::string_view notification;
};

DamageConsequence damage_consequence(std::string_view file) {
  if (file == kAccountsFile) {
    return {
        "every account with a sealed baseline stays guarded; an account without one that it "
        "named may be missing: check the list",
        "Accounts with a sealed baseline stay guarded: check the list."};
  }
  if (file == kRotationFile) {
    return {
        "an account whose settings were lost is set to alert only, without backup keys: check "
        "each account's rotation settings",
        "Accounts whose settings were lost are alert only: check their settings."};
  }
  return {
      "accounts without a sealed baseline are sealed afresh from the chain as it is now: check "
      "each of them",
      "Accounts whose baseline was lost are sealed afresh from the chain: check them."};
}

// How a damaged file was kept for the operator.
struct KeptAside {
  std::string where;              // for the messages
  std::optional<fs::path> moved;  // set when the file itself was moved there
};

// Keeps the damaged file aside and tells the operator, in the feed, the alert log and a desktop
// notification. The file stays in place until a save replaces it, and a second name keeps it for
// good: a save that fails leaves the damage for the next start to meet again, never a missing
// file that reads as a sound empty one. What can have no second name (a folder) is moved aside,
// told before it is moved; what cannot be moved either is held: never written over.
KeptAside set_aside_and_report(GuardLock& lock, const FileDamage& damage) {
  GuardState& state = *lock;
  std::string why = damage.problems.front();
  if (damage.problems.size() > 1) {
    why += " (and " + std::to_string(damage.problems.size() - 1) + " more)";
  }
  const fs::path path = *data_file_path(state, damage.file);
  KeptAside kept;
  std::optional<fs::path> to_move;
  if (const auto copy = keep_damaged_copy(path)) {
    kept.where = "kept aside as " + copy->filename().string();
  } else {
    to_move = damaged_file_name(path);
    kept.where = "kept aside as " + to_move->filename().string();
  }
  append_alert_log(state, "DAMAGED " + damage.file + ": " + why + "; " + kept.where);
  if (to_move) {
    const auto moved = move_damaged_file_aside(path, *to_move);
    if (moved) {
      kept.moved = *to_move;
    } else {
      state.files.held.insert(damage.file);
      kept.where = "could not be moved aside (" + moved.error() +
                   "), so it stays as it is and is never written over";
      append_alert_log(state, "DAMAGED " + damage.file + ": " + why + "; " + kept.where);
    }
  }
  const DamageConsequence consequence = damage_consequence(damage.file);
  append_feed_event(lock, kFeedErr,
                    "guard file " + damage.file + " is damaged — " + why + "; " + kept.where +
                        "; " + std::string(consequence.feed));
  show_desktop_notification(make_desktop_notification(
      "Ferrovantis: guard file " + damage.file + " damaged",
      why + ". It was " + kept.where + ". " + std::string(consequence.notification)));
  return kept;
}

// The names that damaged copies of a guard file were kept aside under, in name order.
std::vector<fs::path> damaged_copies(const fs::path& path) {
  std::vector<fs::path> copies;
  const std::string prefix = path.filename().string() + ".damaged-";
  std::error_code error;
  for (fs::directory_iterator it(path.parent_path(), error), end; !error && it != end;
       it.increment(error)) {
    if (it->path().filename().string().starts_with(prefix)) copies.push_back(it->path());
  }
  std::sort(copies.begin(), copies.end());
  return copies;
}

// A damaged baselines.json that could only be moved aside leaves none until the save after it:
// a start that finds none beside such a copy reads every account named there as lost, never as
// new, and says so. True when it did.
bool read_moved_away_baselines(GuardLock& lock, StoredBaselines& stored) {
  GuardState& state = *lock;
  const auto path = data_file_path(state, kBaselinesFile);
  if (!path) return false;
  const std::vector<fs::path> copies = damaged_copies(*path);
  if (copies.empty()) return false;
  for (const fs::path& copy : copies) {
    const auto bytes = read_regular_file(copy, kGuardFileMaxBytes);
    if (!bytes.ok() || !*bytes) continue;
    FileDamage ignored{std::string(kBaselinesFile), {}};
    const StoredBaselines named = parse_baselines_text(**bytes, ignored);
    for (const auto& entry : named.sealed) stored.lost.insert(entry.first);
    stored.lost.insert(named.lost.begin(), named.lost.end());
  }
  const std::string copy = copies.back().filename().string();
  const DamageConsequence consequence = damage_consequence(kBaselinesFile);
  append_alert_log(state, "DAMAGED baselines.json: missing beside " + copy +
                              "; every account named there or listed counts as lost");
  append_feed_event(lock, kFeedErr,
                    "guard file baselines.json is missing beside " + copy +
                        ", kept aside from a damaged one — every account named there or listed "
                        "counts as lost; " +
                        std::string(consequence.feed));
  show_desktop_notification(make_desktop_notification(
      "Ferrovantis: guard file baselines.json damaged", "It is missing beside " + copy +
                                                            ", kept aside from a damaged one. " +
                                                            std::string(consequence.notification)));
  return true;
}

// Reports a failed save once per kind of failure, until a save succeeds again.
void report_save_failure(GuardLock& lock, const std::string& failures) {
  GuardState& state = *lock;
  if (!state.files.reported_failures.insert(failures).second) return;
  append_feed_event(lock, kFeedErr,
                    "guard files not saved — " + failures + " (in " + state.data_dir->string() +
                        "); what is sealed since lives only in memory until a save succeeds");
  append_alert_log(state, "SAVE FAILED " + failures);
}

// Reports files that were replaced but whose folder could not be flushed, once per kind.
void report_unflushed_save(GuardLock& lock, const std::string& files) {
  GuardState& state = *lock;
  if (!state.files.reported_failures.insert("unflushed " + files).second) return;
  append_feed_event(lock, kFeedErr,
                    "guard files written but may not have reached the disk — " + files + " (in " +
                        state.data_dir->string() +
                        "); a power loss could bring back the previous version");
  append_alert_log(state, "SAVE NOT FLUSHED " + files);
}

// The first file of an outage reaches a desktop notification; the rest of it only the feed and
// the alert log.
void notify_unsaved(const GuardState& state) {
  std::string body;
  for (const auto& [file, reason] : state.files.unsaved) {
    body += file + ": " + reason + ". ";
  }
  body +=
      "What changed since lives only in memory; Ferrovantis saves again at every pass until it "
      "succeeds. If it stops before then, the next start seals each account sealed meanwhile "
      "afresh from the chain and asks you to check it (alerts.log keeps what was sealed).";
  show_desktop_notification(make_desktop_notification("Ferrovantis: guard files not saved", body));
}

// Files that were unsaved and are written now: the end of what lived only in memory.
void report_saved_again(GuardLock& lock, const std::vector<std::string>& files) {
  if (files.empty()) return;
  GuardState& state = *lock;
  std::string names;
  for (const auto& file : files) {
    if (!names.empty()) names += ", ";
    names += file;
  }
  append_feed_event(lock, kFeedSeal,
                    "guard files saved again — " + names + " (in " + state.data_dir->string() +
                        "); nothing of them lives only in memory any more");
  append_alert_log(state, std::string(kSavedAgain) + names);
}

// Writes the guard files in order. With `stop_at_failure`, no file is written after one that
// failed, so a later file never holds a change that an earlier one lacks. The error names the
// files not written, each with its reason.
Result<void, std::string> write_guard_files(GuardLock& lock, bool stop_at_failure) {
  GuardState& state = *lock;
  if (!state.data_dir) return {};
  // A failure here is told by the writes below.
  (void)create_owner_only_folders(*state.data_dir);
  // The list goes first: a crash between the writes of a removal then leaves a baseline whose
  // account the list lacks, which the next start keeps guarded and reports, never a listed
  // account without its baseline, which would be sealed again as if it were new.
  const std::pair<std::string_view, std::string> files[] = {
      {kAccountsFile, accounts_file_text(state)},
      {kBaselinesFile, baselines_file_text(state)},
      {kRotationFile, rotation_file_text(state)},
  };
  std::string failures;   // not written: the previous file stays
  std::string unflushed;  // written, but the new name may not last a power loss
  const auto add = [](std::string& list, std::string_view name, std::string_view reason) {
    if (!list.empty()) list += ", ";
    list.append(name).append(": ").append(reason);
  };
  const bool was_unsaved = !state.files.unsaved.empty();
  std::vector<std::string> saved_again;
  for (const auto& [name, text] : files) {
    if (state.files.held.contains(name)) continue;  // damaged, reported at start-up
    if (stop_at_failure && !failures.empty()) break;
    const auto written = write_file_atomic(*state.data_dir / name, text);
    const auto unsaved = state.files.unsaved.find(name);
    if (written.ok() || written.error().starts_with(kWrittenNotFlushed)) {
      if (unsaved != state.files.unsaved.end()) {
        state.files.unsaved.erase(unsaved);
        saved_again.emplace_back(name);
      }
      if (written.ok()) continue;
      add(unflushed, name, written.error().substr(kWrittenNotFlushed.size()));
      continue;
    }
    add(failures, name, written.error());
    if (unsaved != state.files.unsaved.end()) {
      unsaved->second = written.error();
    } else {
      state.files.unsaved.emplace(name, written.error());
    }
  }
  report_saved_again(lock, saved_again);
  if (!was_unsaved && !state.files.unsaved.empty()) notify_unsaved(state);
  if (failures.empty() && unflushed.empty()) {
    state.files.reported_failures.clear();
    return {};
  }
  if (!failures.empty()) report_save_failure(lock, failures);
  if (!unflushed.empty()) report_unflushed_save(lock, unflushed);
  if (failures.empty()) return {};
  return fail(std::move(failures));
}

// The end of alerts.log from its first whole line; empty when it cannot be read.
std::string alert_log_tail(const GuardState& state) {
  const auto path = data_file_path(state, "alerts.log");
  if (!path) return {};
  const UniqueFd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return {};
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0) return {};
  const auto size = static_cast<std::uint64_t>(info.st_size);
  const std::uint64_t from = size > kAlertLogTailBytes ? size - kAlertLogTailBytes : 0;
  std::string text(static_cast<std::size_t>(size - from), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n =
        ::pread(fd.get(), text.data() + got, text.size() - got, static_cast<off_t>(from + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  if (from > 0) {
    const std::size_t first_feed = text.find('\n');
    text.erase(0, first_feed == std::string::npos ? text.size() : first_feed + 1);
  }
  return text;
}

// The accounts whose seal the alert log says was never saved, with no save of baselines.json
// and no removal of the account after it. Messages carry no control characters, so no text
// from the chain can start a line.
std::set<std::string, std::less<>> seals_never_saved(std::string_view log) {
  std::set<std::string, std::less<>> names;
  while (!log.empty()) {
    const std::size_t end = log.find('\n');
    std::string_view line = log.substr(0, end);
    log = end == std::string_view::npos ? std::string_view() : log.substr(end + 1);
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    line.remove_prefix(space + 1);
    const auto name_after = [&](std::string_view prefix) {
      const std::string_view rest = line.substr(prefix.size());
      return std::string(rest.substr(0, rest.find_first_of(": ")));
    };
    if (line.starts_with(kSealNotSaved)) {
      names.insert(name_after(kSealNotSaved));
    } else if (line.starts_with(kRemoved)) {
      names.erase(name_after(kRemoved));
    } else if (line.starts_with(kSavedAgain) &&
               line.find(kBaselinesFile) != std::string_view::npos) {
      names.clear();
    }
  }
  return names;
}

// Listed accounts without a baseline whose last seal never reached baselines.json: sealed afresh
// at the next reading, to be checked.
void mark_seals_never_saved(GuardLock& lock) {
  GuardState& state = *lock;
  const auto unsealed = [](const WatchedAccount& a) { return !a.baseline && !a.baseline_lost; };
  if (std::none_of(state.accounts.begin(), state.accounts.end(), unsealed)) return;
  const auto names = seals_never_saved(alert_log_tail(state));
  for (WatchedAccount& account : state.accounts) {
    if (!unsealed(account) || !names.contains(account.name)) continue;
    account.seal_unsaved = true;
    append_feed_event(lock, kFeedErr,
                      "@" + account.name +
                          " · its last seal was never saved (alerts.log: SEAL NOT SAVED) — sealed "
                          "afresh from the chain at the next reading, to be checked");
  }
}

// Who is guarded after a start: the accounts that accounts.txt lists, in its order, then every
// account that baselines.json holds a baseline for and the list lacks, in name order. The two
// files then disagree (a list cut short or emptied, a crash between the writes of a removal);
// dropping such an account would throw its seal away at the next save. Past the limit, accounts
// with a baseline come first.
struct AccountChoice {
  std::vector<std::string> guarded;
  std::vector<std::string> unlisted;  // guarded although accounts.txt does not list them
  std::vector<std::string> left_out;  // past the limit: not guarded
};

AccountChoice choose_accounts(const std::vector<std::string>& listed,
                              const StoredBaselines& stored) {
  std::vector<std::string> names;
  for (const auto& name : listed) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  std::set<std::string> stored_names;
  for (const auto& entry : stored.sealed) stored_names.insert(entry.first);
  stored_names.insert(stored.lost.begin(), stored.lost.end());
  std::vector<std::string> unlisted;
  for (const auto& name : stored_names) {
    if (std::find(names.begin(), names.end(), name) == names.end()) unlisted.push_back(name);
  }
  const auto with_baseline = static_cast<std::size_t>(std::count_if(
      names.begin(), names.end(), [&](const std::string& name) { return stored.holds(name); }));
  const std::size_t unlisted_kept = std::min(unlisted.size(), kMaxWatchedAccounts - with_baseline);
  std::size_t room = kMaxWatchedAccounts - with_baseline - unlisted_kept;
  AccountChoice choice;
  for (const auto& name : names) {
    if (stored.holds(name)) {
      choice.guarded.push_back(name);
    } else if (room > 0) {
      --room;
      choice.guarded.push_back(name);
    } else {
      choice.left_out.push_back(name);
    }
  }
  for (std::size_t i = 0; i < unlisted.size(); ++i) {
    if (i < unlisted_kept) {
      choice.guarded.push_back(unlisted[i]);
      choice.unlisted.push_back(unlisted[i]);
    } else {
      choice.left_out.push_back(unlisted[i]);
    }
  }
  return choice;
}

// An account name from a file inside a message: "@name", or quoted when it is no valid name.
std::string shown_name(const std::string& name) {
  return is_valid_account_name(name) ? "@" + name : quote_short(name);
}

std::string joined_names(const std::vector<std::string>& names, std::size_t shown) {
  std::string text;
  for (std::size_t i = 0; i < names.size() && i < shown; ++i) {
    if (i > 0) text += ", ";
    text += shown_name(names[i]);
  }
  if (names.size() > shown) text += " and " + std::to_string(names.size() - shown) + " more";
  return text;
}

// Accounts that accounts.txt does not list although baselines.json holds their baselines, and
// accounts past the limit, in the feed, the alert log and one desktop notification.
void report_disagreement(GuardLock& lock, const AccountChoice& choice,
                         const StoredBaselines& stored) {
  if (choice.unlisted.empty() && choice.left_out.empty()) return;
  GuardState& state = *lock;
  const std::string unlisted_why =
      "baselines.json holds its baseline, but accounts.txt does not list it";
  for (const auto& name : choice.unlisted) {
    append_feed_event(lock, kFeedErr,
                      "@" + name + " · kept guarded — " + unlisted_why +
                          "; remove it in the console if it should not be guarded");
    append_alert_log(state, "UNLISTED @" + name + ": kept guarded — " + unlisted_why);
  }
  const std::string past_limit = "accounts.txt and baselines.json name more than " +
                                 std::to_string(kMaxWatchedAccounts) +
                                 " accounts in all, and those with a baseline are kept first";
  for (const auto& name : choice.left_out) {
    const bool sealed = stored.holds(name);
    append_feed_event(lock, kFeedErr,
                      "@" + name + " · not guarded — " + past_limit +
                          (sealed ? "; its baseline is dropped at the next save" : ""));
    append_alert_log(state, "NOT GUARDED @" + name + ": " + past_limit);
  }
  std::string body;
  if (!choice.unlisted.empty()) {
    body += "Kept guarded with the baselines that accounts.txt does not list: " +
            joined_names(choice.unlisted, kMaxWatchedAccounts) + ". ";
  }
  if (!choice.left_out.empty()) {
    body += "Not guarded, past the limit of " + std::to_string(kMaxWatchedAccounts) +
            " accounts: " + joined_names(choice.left_out, SIZE_MAX) + ". ";
  }
  body += "Check the list of accounts.";
  show_desktop_notification(
      make_desktop_notification("Ferrovantis: accounts.txt and baselines.json disagree", body));
}

// Rotation settings left out past the limit: none of them is a guarded account's.
void report_settings_left_out(GuardLock& lock, const std::vector<std::string>& left_out) {
  if (left_out.empty()) return;
  GuardState& state = *lock;
  const std::string count = std::to_string(left_out.size());
  const std::string limit = std::to_string(kMaxRotationMembers);
  append_feed_event(lock, kFeedErr,
                    "rotation.json holds settings for more accounts than the " + limit +
                        " it keeps — " + count + " left out, none of them guarded: " +
                        joined_names(left_out, 8) + "; they are dropped at the next save");
  const std::string how_many =
      "settings of " + count + " account(s) past the " + limit + " it keeps, none of them guarded";
  append_alert_log(
      state, "LEFT OUT rotation.json: " + how_many + " — " + joined_names(left_out, SIZE_MAX));
}

}  // namespace

std::optional<fs::path> data_file_path(const GuardState& state, std::string_view name) {
  if (!state.data_dir) return std::nullopt;
  return *state.data_dir / fs::path(name);
}

std::string pretty_json_text(const json& value) {
  return value.dump(2, ' ', false, json::error_handler_t::replace);
}

std::string accounts_file_text(const GuardState& state) {
  std::string text;
  for (const auto& account : state.accounts) {
    text += account.name;
    text += '\n';
  }
  return text;
}

std::string baselines_file_text(const GuardState& state) {
  json doc = json::object();
  for (const auto& account : state.accounts) {
    if (account.baseline) {
      doc[account.name] = *account.baseline;
    } else if (account.baseline_lost) {
      doc[account.name] = json::array({kLostBaselineLine});
    }
  }
  return pretty_json_text(doc);
}

std::string rotation_file_text(const GuardState& state) {
  json doc = json::object();
  for (const auto& [name, settings] : state.rotation_settings) {
    json backups = json::array();
    for (const auto& key : settings.backups) backups.push_back(format_public_key(key));
    doc[name] = json{{"backups", std::move(backups)}, {"mode", rotation_mode_name(settings.mode)}};
  }
  return pretty_json_text(doc);
}

void save_guard_files(GuardLock& lock) {
  (void)write_guard_files(lock, false);
}

Result<void, std::string> save_guard_change(GuardLock& lock) {
  return write_guard_files(lock, true);
}

void note_seal_not_saved(GuardLock& lock, const WatchedAccount& account) {
  GuardState& state = *lock;
  if (!account.baseline || !state.files.unsaved.contains(kBaselinesFile)) return;
  append_feed_event(lock, kFeedErr,
                    "@" + account.name +
                        " · baseline sealed in memory only — baselines.json could not be saved; "
                        "it is saved again at every check, and a restart before then seals it "
                        "afresh, to be checked");
  std::string lines;
  for (const auto& line : *account.baseline) {
    if (!lines.empty()) lines += " | ";
    lines += line;
  }
  append_alert_log(state,
                   std::string(kSealNotSaved) + account.name +
                       ": baselines.json could not be saved, sealed in memory only: " + lines);
}

void log_account_removed(const GuardState& state, std::string_view name) {
  append_alert_log(state, std::string(kRemoved).append(name));
}

Result<void, std::string> report_change_not_saved(GuardLock& lock, std::string_view outcome,
                                                  std::string_view failures) {
  save_guard_files(lock);
  std::string text(outcome);
  text.append(" — the change could not be saved (").append(failures).append(")");
  append_feed_event(lock, kFeedErr, text);
  return fail(std::move(text));
}

void append_alert_log(const GuardState& state, std::string_view message) {
  const auto path = data_file_path(state, "alerts.log");
  if (path) append_alert_log_at(*path, message);
}

void append_alert_log_at(const fs::path& path, std::string_view message) {
  // Owner-only like the guard files: it names the guarded accounts and their keys.
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return;
  std::string line = std::to_string(unix_time_now());
  line += ' ';
  // Messages carry text from devices and endpoints: no control character may start a line.
  line += sanitize_text(message, UINT64_MAX);
  line += '\n';
  struct stat before {};
  const bool empty = ::fstat(fd.get(), &before) == 0 && before.st_size == 0;
  // One write() call for lines of any sane length. Flushed before the caller goes on: the line
  // often warns of what the caller's next save makes unseen at the next start.
  if (!write_all(fd.get(), line)) return;
  (void)full_flush(fd.get());
  // A log just made lasts only once its name does.
  if (empty) (void)flush_folder(path.parent_path());
}

Result<void, std::string> set_owner_only_mode(const fs::path& path) {
  const std::string& native = path.native();
  if (native.find('\0') != std::string::npos) {
    return fail(std::string("file name contained an unexpected NUL byte"));
  }
  for (;;) {
    if (::chmod(native.c_str(), 0600) == 0) return {};
    if (errno != EINTR) return fail(os_error_text(errno));
  }
}

Result<void, std::string> make_alert_log_owner_only(const GuardState& state) {
  const auto path = data_file_path(state, "alerts.log");
  if (!path) return {};
  struct stat info {};
  if (::stat(path->c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR)) return {};
  auto changed = set_owner_only_mode(*path);
  if (!changed) return fail("alerts.log could not be made owner-only: " + changed.error());
  return {};
}

std::vector<std::string> make_data_folders_owner_only(const GuardState& state) {
  std::vector<std::string> messages;
  if (!state.data_dir) return messages;
  std::vector<fs::path> folders;
  if (auto top = data_dir(); top && *top != *state.data_dir) folders.push_back(*top);
  folders.push_back(*state.data_dir);
  for (const fs::path& folder : folders) {
    auto changed = make_folder_owner_only(folder);
    if (!changed) {
      messages.push_back("data folder " + folder.string() +
                         " could not be made owner-only: " + changed.error());
    }
  }
  return messages;
}

void load_guard_files(GuardLock& lock) {
  GuardState& state = *lock;
  FileDamage accounts_damage{std::string(kAccountsFile), {}};
  FileDamage baselines_damage{std::string(kBaselinesFile), {}};
  FileDamage rotation_damage{std::string(kRotationFile), {}};

  std::vector<std::string> listed;
  if (auto text = read_guard_file(state, accounts_damage)) {
    listed = parse_accounts_text(*text, accounts_damage);
  }
  StoredBaselines stored;
  bool moved_away = false;
  if (auto text = read_guard_file(state, baselines_damage)) {
    stored = parse_baselines_text(*text, baselines_damage);
  } else if (baselines_damage.problems.empty()) {
    moved_away = read_moved_away_baselines(lock, stored);
  }
  const std::optional<std::string> rotation_text = read_guard_file(state, rotation_damage);

  const AccountChoice choice = choose_accounts(listed, stored);
  const bool baselines_damaged = !baselines_damage.problems.empty() || moved_away;
  for (const auto& name : choice.guarded) {
    WatchedAccount account;
    account.name = name;
    if (const auto it = stored.sealed.find(name); it != stored.sealed.end()) {
      std::vector<std::string> lines;
      for (const auto& line : it->second) lines.push_back(normalize_baseline_line(line));
      account.baseline = make_fingerprint(std::move(lines));
    } else {
      account.baseline_lost = stored.lost.contains(name) || baselines_damaged;
    }
    state.accounts.push_back(std::move(account));
  }
  mark_seals_never_saved(lock);
  std::vector<std::string> settings_left_out;
  if (rotation_text) {
    settings_left_out = load_rotation_settings(*rotation_text, state, rotation_damage);
  }

  report_disagreement(lock, choice, stored);
  report_settings_left_out(lock, settings_left_out);
  // Kept aside before anything is saved, so no save can write over what they still hold. Then
  // what loaded is saved at once: a restart must find it, and the baselines that were lost, in
  // place of the damaged file, and the two files must agree again.
  std::vector<std::pair<fs::path, fs::path>> moved;  // {where it was, where it is}
  bool damaged = moved_away;
  for (const FileDamage* damage : {&accounts_damage, &baselines_damage, &rotation_damage}) {
    if (damage->problems.empty()) continue;
    const KeptAside kept = set_aside_and_report(lock, *damage);
    if (kept.moved) moved.emplace_back(*data_file_path(state, damage->file), *kept.moved);
    damaged = true;
  }
  if (!damaged && choice.unlisted.empty() && choice.left_out.empty()) return;
  save_guard_files(lock);
  // A folder moved aside goes back when nothing could be saved in its place: the next start then
  // meets the damage again instead of a missing file, which would read as a sound empty one.
  for (const auto& [path, aside] : moved) {
    struct stat entry {};
    if (::lstat(path.c_str(), &entry) == 0 || errno != ENOENT) continue;
    if (::rename(aside.c_str(), path.c_str()) != 0) continue;
    (void)flush_folder(path.parent_path());
    const std::string file = path.filename().string();
    append_feed_event(lock, kFeedErr,
                      "guard file " + file + " put back from " + aside.filename().string() +
                          " — nothing could be saved in its place, so the next start meets the "
                          "damage again");
    append_alert_log(state, "DAMAGED " + file + ": put back from " + aside.filename().string() +
                                ", nothing could be saved in its place");
  }
}

}  // namespace fv
