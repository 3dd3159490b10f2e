/*
 * Words the watcher's three desktop notifications and hands title and body to
 * make_desktop_notification; building one does not display it. Where a text refers to alerts.log,
 * the `logged` flag selects between wording for a line already written and one still waiting to be
 * written.
 */
#include "src/watch/notification.h"

#include <algorithm>

namespace fv {

DesktopNotification build_takeover_notification(std::string_view account,
                                                const std::vector<std::string>& changes,
                                                bool logged) {
  std::string body;
  // With 25 changes the body shows 20 lines and then "… and 5 more"; with exactly 20 there is no
  // closing line.
  const std::size_t shown = std::min(changes.size(), kNotificationChangeLines);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) body += '\n';
    body += changes[i];
  }
  if (shown < changes.size()) {
    body += "\n… and " + std::to_string(changes.size() - shown) +
            (logged ? " more change(s): alerts.log lists them all"
                    : " more change(s): alerts.log cannot be written now, and lists them all "
                      "once it can");
  }
  return make_desktop_notification("Ferrovantis: @" + std::string(account) + " authority changed",
                                   body);
}

DesktopNotification build_sealed_afresh_notification(std::string_view account, std::size_t entries,
                                                     std::string_view why, bool logged) {
  // The entry count gives the operator a quick measure of what was sealed, and the text asks for a
  // check because the new baseline may already contain an unwanted change.
  return make_desktop_notification(
      "Ferrovantis: @" + std::string(account) + " baseline sealed afresh",
      std::string(why) + ", so it was sealed from the chain as it is now (" +
          std::to_string(entries) + " authority entries). Check that this authority is yours: " +
          (logged ? "alerts.log lists it."
                  : "alerts.log cannot be written now, and lists it once it can."));
}

DesktopNotification build_unknown_account_notification(std::string_view account,
                                                       std::string_view network) {
  // The text names the network as the source of the claim, since a missing account more likely
  // means a wrong answer than a real deletion.
  return make_desktop_notification(
      "Ferrovantis: @" + std::string(account) + " unknown to the chain",
      std::string(network) +
          " says this sealed account does not exist, but an account cannot be deleted. Its "
          "authority is not compared until the chain shows it again.");
}

}  // namespace fv
