#include "src/platform/open_url.h"

#include <string>
#include <utility>

#include "src/platform/platform.h"

namespace fv {
namespace {

#ifdef __APPLE__
// Absolute, so that nothing else called "open" on PATH is ever run.
constexpr const char* kOpener = "/usr/bin/open";
constexpr bool kQuietOpener = false;
#else
// On Linux `open` is an unrelated console tool; the desktop's opener is xdg-open.
constexpr const char* kOpener = "xdg-open";
constexpr bool kQuietOpener = true;
#endif

}  // namespace

bool url_may_be_opened(std::string_view url) {
  return url.starts_with("http://127.0.0.1:") || url.starts_with("http://localhost:") ||
         url.starts_with("https://");
}

void open_url(std::string_view url, std::function<void()> unopened) {
  if (!url_may_be_opened(url)) return;
  start_watched_process(kOpener, {std::string(url)}, kQuietOpener, std::move(unopened));
}

UrlOpening open_url_within(std::string_view url, std::chrono::milliseconds limit) {
  if (!url_may_be_opened(url)) return UrlOpening::NotOpened;
  switch (run_process_within(kOpener, {std::string(url)}, kQuietOpener, limit)) {
    case ChildEnd::Succeeded:
      return UrlOpening::Opened;
    case ChildEnd::Failed:
      return UrlOpening::NotOpened;
    case ChildEnd::StillRunning:
      break;
  }
  return UrlOpening::Unknown;
}

}  // namespace fv
