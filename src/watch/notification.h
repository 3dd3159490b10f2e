// The desktop notification of a takeover alert.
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

}  // namespace fv
