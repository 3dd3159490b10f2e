#include "src/guardfiles/guard_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// What is wrong with one guard file at start-up. Each problem spoils only its own member; the
// file as a whole is kept aside and reported.
struct FileDamage {
  std::string file;
  std::vector<std::string> problems;
};

// Text from a damaged file inside a message: a short, valid piece of it.
std::string quote_short(std::string_view text) {
  return "\"" + first_chars(text, 40) + "\"";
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
  return std::move(*bytes);
}

// accounts.txt: valid names, one a line, at most 64 kept lines (repeats included). A line that
// is neither blank nor a valid name spoils only itself.
std::vector<std::string> parse_accounts_text(std::string_view text, FileDamage& damage) {
  std::vector<std::string> names;
  std::size_t line_number = 0;
  while (!text.empty() && names.size() < kMaxWatchedAccounts) {
    ++line_number;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_white_space(line);
    if (is_valid_account_name(line)) {
      names.emplace_back(line);
    } else if (!line.empty()) {
      damage.problems.push_back("line " + std::to_string(line_number) + " " + quote_short(line) +
                                " is not a valid account name");
    }
  }
  return names;
}

// The members of a JSON object, in file order. Of a file that does not parse, the members that
// were complete before the fault still count; `error` then says what is wrong.
// A member nested too deep to be read stands as a discarded value.
struct JsonMembers {
  std::vector<std::pair<std::string, json>> members;
  std::optional<std::string> error;
};

const std::string kTooDeep = "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";

JsonMembers parse_json_members(const std::string& text) {
  JsonMembers out;
  bool top_is_object = false;
  bool too_deep = false;  // since the current member began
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
        break;
      case json::parse_event_t::value:
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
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
  }
  return out;
}

// baselines.json: an object of text arrays. A member of another shape spoils only itself.
std::map<std::string, std::vector<std::string>> parse_baselines_text(const std::string& text,
                                                                     FileDamage& damage) {
  const JsonMembers doc = parse_json_members(text);
  if (doc.error) damage.problems.push_back(*doc.error);
  std::map<std::string, std::vector<std::string>> baselines;
  for (const auto& [name, lines] : doc.members) {
    baselines.erase(name);  // a later member of the same name wins, spoilt or not
    if (lines.is_discarded()) {
      damage.problems.push_back("member " + quote_short(name) + " is " + kTooDeep);
      continue;
    }
    bool whole = lines.is_array();
    for (std::size_t i = 0; whole && i < lines.size(); ++i) whole = lines[i].is_string();
    if (!whole) {
      damage.problems.push_back("member " + quote_short(name) + " is not a list of texts");
      continue;
    }
    std::vector<std::string> list;
    for (const auto& line : lines) list.push_back(line.get<std::string>());
    baselines[name] = std::move(list);
  }
  return baselines;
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

// rotation.json. A malformed member falls back to alert only, with no backup keys, and spoils
// nothing else.
void load_rotation_settings(const std::string& text, GuardState& state, FileDamage& damage) {
  JsonMembers parsed = parse_json_members(text);
  if (parsed.error) damage.problems.push_back(*parsed.error);
  std::map<std::string, json> doc;  // byte order of names; a later member of a name wins
  for (auto& [name, member] : parsed.members) doc[name] = std::move(member);
  std::size_t seen = 0;
  for (const auto& [name, member] : doc) {
    if (seen++ == kMaxRotationMembers) break;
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

// Moves the damaged file out of the way of the next save and tells the operator, in the feed,
// the alert log and a desktop notification. A file that cannot be moved stays where it is and is
// never written over.
void set_aside_and_report(GuardLock& lock, const FileDamage& damage) {
  GuardState& state = *lock;
  const fs::path path = *data_file_path(state, damage.file);
  std::string why = damage.problems.front();
  if (damage.problems.size() > 1) {
    why += " (and " + std::to_string(damage.problems.size() - 1) + " more)";
  }
  std::string where;
  const auto aside = keep_damaged_file_aside(path);
  if (aside) {
    where = "kept aside as " + aside->filename().string();
  } else {
    where = "could not be moved aside (" + aside.error() +
            "), so it stays as it is and is never written over";
    state.files.held.insert(damage.file);
  }
  const DamageConsequence consequence = damage_consequence(damage.file);
  append_feed_event(lock, kFeedErr,
                    "guard file " + damage.file + " is damaged — " + why + "; " + where + "; " +
                        std::string(consequence.feed));
  append_alert_log(state, "DAMAGED " + damage.file + ": " + why + "; " + where);
  show_desktop_notification(make_desktop_notification(
      "Ferrovantis: guard file " + damage.file + " damaged",
      why + ". It was " + where + ". " + std::string(consequence.notification)));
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
  GuardState& state = *lock;
  if (!state.data_dir) return;
  std::error_code ignored;
  fs::create_directories(*state.data_dir, ignored);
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
  for (const auto& [name, text] : files) {
    if (state.files.held.contains(name)) continue;  // damaged, reported at start-up
    const auto written = write_file_atomic(*state.data_dir / name, text);
    if (written.ok()) continue;
    const std::string_view error = written.error();
    if (error.starts_with(kWrittenNotFlushed)) {
      add(unflushed, name, error.substr(kWrittenNotFlushed.size()));
    } else {
      add(failures, name, error);
    }
  }
  if (failures.empty() && unflushed.empty()) {
    state.files.reported_failures.clear();
    return;
  }
  if (!failures.empty()) report_save_failure(lock, failures);
  if (!unflushed.empty()) report_unflushed_save(lock, unflushed);
}

void append_alert_log(const GuardState& state, std::string_view message) {
  const auto path = data_file_path(state, "alerts.log");
  if (!path) return;
  // Owner-only like the guard files: it names the guarded accounts and their keys.
  const UniqueFd fd(::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return;
  std::string line = std::to_string(unix_time_now());
  line += ' ';
  // Messages carry text from devices and endpoints: no control character may start a line.
  line += sanitize_text(message, UINT64_MAX);
  line += '\n';
  (void)write_all(fd.get(), line);  // one write() call for lines of any sane length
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

void load_guard_files(GuardLock& lock) {
  GuardState& state = *lock;
  FileDamage accounts_damage{std::string(kAccountsFile), {}};
  FileDamage baselines_damage{std::string(kBaselinesFile), {}};
  FileDamage rotation_damage{std::string(kRotationFile), {}};

  std::vector<std::string> names;
  if (auto text = read_guard_file(state, accounts_damage)) {
    names = parse_accounts_text(*text, accounts_damage);
  }
  std::map<std::string, std::vector<std::string>> baselines;
  if (auto text = read_guard_file(state, baselines_damage)) {
    baselines = parse_baselines_text(*text, baselines_damage);
  }
  if (auto text = read_guard_file(state, rotation_damage)) {
    load_rotation_settings(*text, state, rotation_damage);
  }

  // With the list of accounts damaged, every account that has a sealed baseline stays guarded:
  // dropping it would throw its seal away at the next save.
  if (!accounts_damage.problems.empty()) {
    for (const auto& [name, lines] : baselines) {
      if (names.size() >= kMaxWatchedAccounts) break;
      if (!is_valid_account_name(name)) continue;
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
  }

  const bool baselines_damaged = !baselines_damage.problems.empty();
  for (const auto& name : names) {
    if (find_account(state, name) != nullptr) continue;
    WatchedAccount account;
    account.name = name;
    if (const auto it = baselines.find(name);
        it != baselines.end() &&
        it->second == std::vector<std::string>{std::string(kLostBaselineLine)}) {
      account.baseline_lost = true;
    } else if (it != baselines.end()) {
      std::vector<std::string> lines;
      for (const auto& line : it->second) lines.push_back(normalize_baseline_line(line));
      account.baseline = make_fingerprint(std::move(lines));
    } else {
      account.baseline_lost = baselines_damaged;
    }
    state.accounts.push_back(std::move(account));
  }

  // Moved aside before anything is saved, so no save can write over what they still hold. Then
  // what loaded is saved at once: a restart must find it, and the baselines that were lost, in
  // place of the file kept aside.
  bool damaged = false;
  for (const FileDamage* damage : {&accounts_damage, &baselines_damage, &rotation_damage}) {
    if (damage->problems.empty()) continue;
    set_aside_and_report(lock, *damage);
    damaged = true;
  }
  if (damaged) save_guard_files(lock);
}

}  // namespace fv
