// Loading the guard files at start-up, and what is done with one that is damaged.
#pragma once

#include "src/guard/guard_state.h"

namespace fv {

// Start-up: accounts.txt, baselines.json and rotation.json into the state, before any other
// thread shares it.
// A missing file counts as empty. A file that cannot be read, or holds anything this program does
// not write (a NUL byte, a last line without a line feed, JSON nested deeper than kMaxJsonDepth
// included), is damaged: its sound members still load, a malformed member spoils only itself,
// and the file is kept aside as "<name>.damaged-<unix seconds>" and reported in the feed, the
// alert log and a desktop notification; then what loaded is saved at once in its place. Until a
// save replaces it the damaged file stays where it is, so a save that fails leaves the damage for
// the next start. Accounts whose baseline was lost with it are marked, and stay marked in
// baselines.json until they are sealed afresh.
// A listed account without a baseline whose last seal the alert log says was never saved (no
// save of baselines.json succeeded and the account was not removed since) is sealed afresh, to
// be checked, and said so in the feed; the start's save writes the lost-baseline mark for it, so
// that no later line or save can forget it. An alert log that cannot be read is told.
// Every account that baselines.json holds a baseline for stays guarded even when accounts.txt
// does not list it, and is reported; so are accounts past the limit. The guarded accounts'
// rotation settings always load; members left out past the limit are reported.
void load_guard_files(GuardLock& lock);

}  // namespace fv
