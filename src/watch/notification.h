// The desktop notifications of the watcher's alerts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "src/platform/platform.h"

namespace fv {

// A takeover padded past the limits can change thousands of lines: more than a notification
// shows, and more than one argument of the program that shows it may hold, so that it would not
// start at all. The alert log keeps every line.
inline constexpr std::size_t kNotificationChangeLines = 20;

// Title "Ferrovantis: @{} authority changed", the first kNotificationChangeLines change lines as
// the body (with how many more there are, and where all of them are: in alerts.log when it
// `logged` the line, else once it can be written), and the AppleScript display notification
// "{body}" with title "{title}", all sanitised.
DesktopNotification build_takeover_notification(std::string_view account,
                                                const std::vector<std::string>& changes,
                                                bool logged);

// Title "Ferrovantis: @{} baseline sealed afresh": a baseline that was lost (`why`, a sentence:
// with a damaged baselines.json, or a seal never saved) was sealed from the chain as it is now,
// and the operator must check it; alerts.log lists it when it `logged` the line.
DesktopNotification build_sealed_afresh_notification(std::string_view account, std::size_t entries,
                                                     std::string_view why, bool logged);

// Title "Ferrovantis: @{} unknown to the chain": a sealed account read as not existing, which an
// account never does; its authority is not compared until it reads again.
DesktopNotification build_unknown_account_notification(std::string_view account,
                                                       std::string_view network);

}  // namespace fv
