// Saving the guard files, and the list of those whose save failed until a save writes them.
#include "src/guardfiles/saving.h"

#include <map>
#include <utility>
#include <vector>

#include "src/base/files.h"
#include "src/guardfiles/alert_log.h"
#include "src/guardfiles/file_texts.h"
#include "src/platform/platform.h"

namespace fv {
namespace {

// Reports a failed save once per kind of failure, until a save succeeds again.
void report_save_failure(GuardLock& lock, const std::string& failures) {
  GuardState& state = *lock;
  if (!state.files.reported_failures.insert(failures).second) return;
  append_feed_event(lock, kFeedErr,
                    "guard files not saved — " + failures + " (in " + state.data_dir->string() +
                        "); what is sealed since lives only in memory until a save succeeds");
  append_alert_log(lock, "SAVE FAILED " + failures);
}

// Reports files that were replaced but whose folder could not be flushed, once per kind.
void report_unflushed_save(GuardLock& lock, const std::string& files) {
  GuardState& state = *lock;
  if (!state.files.reported_failures.insert("unflushed " + files).second) return;
  append_feed_event(lock, kFeedErr,
                    "guard files written but may not have reached the disk — " + files + " (in " +
                        state.data_dir->string() +
                        "); a power loss could bring back the previous version");
  append_alert_log(lock, "SAVE NOT FLUSHED " + files);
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
      "succeeds. ";
  if (alert_lines_wait(state)) {
    // Nothing of it reaches the disk: no restart can know of it.
    body += "alerts.log cannot be written either (" + state.files.alert_log_failure +
            "), so if it stops before then, the next start has no record of what changed: each "
            "account sealed meanwhile is then sealed as a new one, without a warning. Check their "
            "authority after a restart.";
  } else {
    body +=
        "If it stops before then, the next start seals each account sealed meanwhile afresh "
        "from the chain and asks you to check it (alerts.log keeps what was sealed).";
  }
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
  append_alert_log(lock, std::string(kSavedAgain) + names);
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
  if (failures.empty() && unflushed.empty()) {
    state.files.reported_failures.clear();
    return {};
  }
  if (!failures.empty()) report_save_failure(lock, failures);
  if (!unflushed.empty()) report_unflushed_save(lock, unflushed);
  // After the alert-log line: the notification says whether the log keeps what it tells.
  if (!was_unsaved && !state.files.unsaved.empty()) notify_unsaved(state);
  if (failures.empty()) return {};
  return fail(std::move(failures));
}

}  // namespace

void save_guard_files(GuardLock& lock) {
  (void)write_guard_files(lock, false);
}

Result<void, std::string> save_guard_change(GuardLock& lock) {
  return write_guard_files(lock, true);
}

void note_seal_not_saved(GuardLock& lock, const WatchedAccount& account) {
  GuardState& state = *lock;
  if (!account.baseline || !state.files.unsaved.contains(kBaselinesFile)) return;
  std::string lines;
  for (const auto& line : *account.baseline) {
    if (!lines.empty()) lines += " | ";
    lines += line;
  }
  append_alert_log(lock,
                   std::string(kSealNotSaved) + account.name +
                       ": baselines.json could not be saved, sealed in memory only: " + lines);
  const std::string at = "@" + account.name;
  if (!alert_lines_wait(state)) {
    append_feed_event(lock, kFeedErr,
                      at + " · baseline sealed in memory only — baselines.json could not be "
                           "saved; it is saved again at every check, and a restart before then "
                           "seals it afresh, to be checked");
    return;
  }
  append_feed_event(lock, kFeedErr,
                    at +
                        " · baseline sealed in memory only — neither baselines.json nor "
                        "alerts.log could be written; both are tried again at every check, but "
                        "a restart before then has no record of this seal and seals " +
                        at + " as a new account, without a warning: check its authority then");
}

std::vector<std::pair<std::string, std::string>> unsaved_files(const GuardState& state) {
  std::map<std::string, std::string, std::less<>> files = state.files.unsaved;
  if (alert_lines_wait(state)) {
    files.emplace(kAlertLogFile, state.files.alert_log_failure + "; " +
                                     std::to_string(state.files.alert_log_waiting.size()) +
                                     " line(s) wait in memory");
  }
  return {files.begin(), files.end()};
}

Result<void, std::string> report_change_not_saved(GuardLock& lock, std::string_view outcome,
                                                  std::string_view failures) {
  save_guard_files(lock);
  std::string text(outcome);
  text.append(" — the change could not be saved (").append(failures).append(")");
  append_feed_event(lock, kFeedErr, text);
  return fail(std::move(text));
}

}  // namespace fv
