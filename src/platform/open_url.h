// Showing a URL in the user's default browser.
#pragma once

#include <chrono>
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

enum class UrlOpening { Opened, NotOpened, Unknown };

// As open_url, for a caller that is about to end: waits at most `limit` for the opener. Opened
// when it ended with success, NotOpened when the URL is refused or the opener is missing or
// failed, Unknown when it was still running at the limit (some openers wait for the browser).
UrlOpening open_url_within(std::string_view url, std::chrono::milliseconds limit);

}  // namespace fv
