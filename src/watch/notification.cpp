#include "src/watch/notification.h"

namespace fv {

std::string sanitize_for_notification(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\\') continue;
    out += c == '"' ? '\'' : c;
  }
  return out;
}

DesktopNotification build_takeover_notification(std::string_view account,
                                                const std::vector<std::string>& changes) {
  std::string body;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (i > 0) body += '\n';
    body += changes[i];
  }
  DesktopNotification notification;
  notification.title =
      sanitize_for_notification("Ferrovantis: @" + std::string(account) + " authority changed");
  notification.body = sanitize_for_notification(body);
  notification.applescript = "display notification \"" + notification.body + "\" with title \"" +
                             notification.title + "\"";
  return notification;
}

}  // namespace fv
