// Saving the guard files, and the list of those whose save failed until a save writes them.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/src/result.h"
#include "src/guard/guard_state.h"

namespace fv {

// Rewrites accounts.txt, baselines.json and rotation.json; a damaged file that could not be moved
// aside at start-up is left alone. A failed write keeps the previous file whole and is reported
// in the feed and the alert log, once per kind of failure until a save succeeds again; so is a
// file that was written but whose folder could not be flushed. A file whose write failed stays
// in the state's unsaved files until a later save writes it: the first such failure of an outage
// also reaches a desktop notification, and the save that writes it again is told in the feed and
// the alert log.
void save_guard_files(GuardLock& lock);

// save_guard_files for an operator's change, which stops at the first file that cannot be
// written: a later file then never holds a change that an earlier one lacks. The error names the
// files not written with their reasons; the caller undoes its change and saves again.
Result<void, std::string> save_guard_change(GuardLock& lock);

// After an operator's change failed to save and was taken back in memory: saves the files again
// so they agree with memory (what still fails is tried again at every pass), and tells the feed
// "{outcome} — the change could not be saved ({failures})", which is also the returned error.
Result<void, std::string> report_change_not_saved(GuardLock& lock, std::string_view outcome,
                                                  std::string_view failures);

// After an account's seal was saved: when baselines.json could not be written, the alert log and
// the feed say so ("SEAL NOT SAVED @{name}: …", with the authority sealed). The next start reads
// the alert log's last lines for it, so a restart before a save succeeds seals the account
// afresh with a warning, never as an ordinary baseline; when the alert log cannot take the line
// either, the feed says that a restart before then has no record of the seal.
void note_seal_not_saved(GuardLock& lock, const WatchedAccount& account);

// What could not be written, with why, in name order: the guard files whose last save failed,
// and alerts.log while lines wait for it.
std::vector<std::pair<std::string, std::string>> unsaved_files(const GuardState& state);

}  // namespace fv
