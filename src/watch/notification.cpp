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

DesktopNotification build_sealed_afresh_notification(std::string_view account,
                                                     std::size_t entries) {
  return make_desktop_notification(
      "Ferrovantis: @" + std::string(account) + " baseline sealed afresh",
      "Its baseline was lost with a damaged baselines.json, so it was sealed from the chain as it "
      "is now (" +
          std::to_string(entries) +
          " authority entries). Check that this authority is yours: alerts.log lists it.");
}

}  // namespace fv
