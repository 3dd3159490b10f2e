// Showing a URL in the user's default browser.
#pragma once

#include <functional>
#include <string_view>

namespace fv {

// Only console and HTTPS URLs are opened; anything else is ignored.
bool url_may_be_opened(std::string_view url);

// Starts the system's URL opener (macOS `open`, elsewhere `xdg-open` from PATH) with the URL as
// its only argument, without a shell and without waiting. `unopened` runs once when no opener
// could be started or the opener failed (then perhaps on another thread, after this returned).
// xdg-open's own output is dropped: without a browser it reports every one it tried.
void open_url(std::string_view url, std::function<void()> unopened = {});

}  // namespace fv
