#include "src/watch/notification.h"

namespace fv {

DesktopNotification build_takeover_notification(std::string_view account,
                                                const std::vector<std::string>& changes) {
  std::string body;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (i > 0) body += '\n';
    body += changes[i];
  }
  return make_desktop_notification("Ferrovantis: @" + std::string(account) + " authority changed",
                                   body);
}

}  // namespace fv
