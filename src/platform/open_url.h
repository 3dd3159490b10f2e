// Showing a URL in the user's default browser.
#pragma once

#include <string_view>

namespace fv {

// Only console and HTTPS URLs are opened; anything else is ignored.
bool url_may_be_opened(std::string_view url);

// Starts the system's URL opener (macOS `open`, elsewhere `xdg-open` from PATH) with the URL as
// its only argument, without a shell and without waiting. Failures are ignored.
void open_url(std::string_view url);

}  // namespace fv
