#include "src/platform/open_url.h"

#include <spawn.h>
#include <sys/types.h>

#include <string>

extern char** environ;

namespace fv {
namespace {

#ifdef __APPLE__
// Absolute, so that nothing else called "open" on PATH is ever run.
constexpr const char* kOpener = "/usr/bin/open";
#else
// On Linux `open` is an unrelated console tool; the desktop's opener is xdg-open.
constexpr const char* kOpener = "xdg-open";
#endif

}  // namespace

bool url_may_be_opened(std::string_view url) {
  return url.starts_with("http://127.0.0.1:") || url.starts_with("http://localhost:") ||
         url.starts_with("https://");
}

void open_url(std::string_view url) {
  if (!url_may_be_opened(url)) return;
  std::string program(kOpener);
  std::string argument(url);
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t child = 0;
  // posix_spawnp finds xdg-open on PATH and fails quietly when it is not there.
  (void)posix_spawnp(&child, program.c_str(), nullptr, nullptr, argv, environ);
}

}  // namespace fv
