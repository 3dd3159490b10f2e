// The desktop notifications of the watcher's alerts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "src/platform/platform.h"

namespace fv {

// Title "Ferrovantis: @{} authority changed", the change lines as the body, and the AppleScript
// display notification "{body}" with title "{title}", all sanitised.
DesktopNotification build_takeover_notification(std::string_view account,
                                                const std::vector<std::string>& changes);

// Title "Ferrovantis: @{} baseline sealed afresh": a baseline lost with a damaged baselines.json
// was sealed from the chain as it is now, and the operator must check it.
DesktopNotification build_sealed_afresh_notification(std::string_view account, std::size_t entries);

}  // namespace fv
