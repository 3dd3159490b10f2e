// Loading the guard files at start-up, and what is done with one that is damaged.
#include "src/guardfiles/loading.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "src/antelope/account_read.h"
#include "src/base/files.h"
#include "src/base/utf8.h"
#include "src/guardfiles/alert_log.h"
#include "src/guardfiles/data_folder.h"
#include "src/guardfiles/file_texts.h"
#include "src/guardfiles/saving.h"
#include "src/platform/platform.h"

namespace fv {
namespace {

namespace fs = std::filesystem;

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
  append_alert_log(lock, "DAMAGED " + damage.file + ": " + why + "; " + kept.where);
  if (to_move) {
    const auto moved = move_damaged_file_aside(path, *to_move);
    if (moved) {
      kept.moved = *to_move;
    } else {
      state.files.held.insert(damage.file);
      kept.where = "could not be moved aside (" + moved.error() +
                   "), so it stays as it is and is never written over";
      append_alert_log(lock, "DAMAGED " + damage.file + ": " + why + "; " + kept.where);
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
  append_alert_log(lock, "DAMAGED baselines.json: missing beside " + copy +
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

// Accounts without a baseline whose last seal the alert log says never reached baselines.json:
// sealed afresh at the next reading, to be checked. Those that no save of baselines.json marked
// since are marked at the start's save, as a lost baseline is, so that no later line or save can
// forget them: true when there is such a mark to write. Of an account that baselines.json marks
// already, the log tells why, unless the file was damaged at this start.
bool mark_seals_never_saved(GuardLock& lock, bool baselines_damaged) {
  GuardState& state = *lock;
  const auto unsealed = [](const WatchedAccount& a) { return !a.baseline; };
  if (std::none_of(state.accounts.begin(), state.accounts.end(), unsealed)) return false;
  const auto tail = alert_log_tail(state);
  if (!tail) {
    append_feed_event(lock, kFeedErr,
                      "alerts.log could not be read at start-up — " + tail.error() +
                          "; a seal that was never saved before the last stop cannot be known "
                          "from it: check the authority of each account sealed now");
    return false;
  }
  const auto names = seals_never_saved(*tail);
  bool to_mark = false;
  for (WatchedAccount& account : state.accounts) {
    const auto never_saved = names.find(account.name);
    if (!unsealed(account) || never_saved == names.end()) continue;
    if (account.baseline_lost) {
      if (baselines_damaged) continue;
      account.baseline_lost = false;
    } else if (never_saved->second) {
      to_mark = true;
    } else {
      continue;  // a save of baselines.json since wrote it
    }
    account.seal_unsaved = true;
    append_feed_event(lock, kFeedErr,
                      "@" + account.name +
                          " · its last seal was never saved (alerts.log: SEAL NOT SAVED) — sealed "
                          "afresh from the chain at the next reading, to be checked");
  }
  return to_mark;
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
  const std::string unlisted_why =
      "baselines.json holds its baseline, but accounts.txt does not list it";
  for (const auto& name : choice.unlisted) {
    append_feed_event(lock, kFeedErr,
                      "@" + name + " · kept guarded — " + unlisted_why +
                          "; remove it in the console if it should not be guarded");
    append_alert_log(lock, "UNLISTED @" + name + ": kept guarded — " + unlisted_why);
  }
  const std::string past_limit = "accounts.txt and baselines.json name more than " +
                                 std::to_string(kMaxWatchedAccounts) +
                                 " accounts in all, and those with a baseline are kept first";
  for (const auto& name : choice.left_out) {
    const bool sealed = stored.holds(name);
    append_feed_event(lock, kFeedErr,
                      "@" + name + " · not guarded — " + past_limit +
                          (sealed ? "; its baseline is dropped at the next save" : ""));
    append_alert_log(lock, "NOT GUARDED @" + name + ": " + past_limit);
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
  const std::string count = std::to_string(left_out.size());
  const std::string limit = std::to_string(kMaxRotationMembers);
  append_feed_event(lock, kFeedErr,
                    "rotation.json holds settings for more accounts than the " + limit +
                        " it keeps — " + count + " left out, none of them guarded: " +
                        joined_names(left_out, 8) + "; they are dropped at the next save");
  const std::string how_many =
      "settings of " + count + " account(s) past the " + limit + " it keeps, none of them guarded";
  append_alert_log(
      lock, "LEFT OUT rotation.json: " + how_many + " — " + joined_names(left_out, SIZE_MAX));
}

}  // namespace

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
  const bool marked = mark_seals_never_saved(lock, baselines_damaged);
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
  if (!damaged && !marked && choice.unlisted.empty() && choice.left_out.empty()) return;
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
    append_alert_log(lock, "DAMAGED " + file + ": put back from " + aside.filename().string() +
                               ", nothing could be saved in its place");
  }
}

}  // namespace fv
