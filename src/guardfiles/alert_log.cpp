// The alert log: its timed lines appended and flushed, and its tail read back at start-up.
#include "src/guardfiles/alert_log.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include "src/base/clock.h"
#include "src/base/files.h"
#include "src/base/unique_fd.h"
#include "src/base/utf8.h"
#include "src/base/write_all.h"
#include "src/guardfiles/data_folder.h"
#include "src/guardfiles/file_texts.h"

namespace fv {

namespace fs = std::filesystem;

void append_alert_log(const GuardState& state, std::string_view message) {
  const auto path = data_file_path(state, "alerts.log");
  if (path) append_alert_log_at(*path, message);
}

void append_alert_log_at(const fs::path& path, std::string_view message) {
  // Owner-only like the guard files: it names the guarded accounts and their keys.
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return;
  std::string line = std::to_string(unix_time_now());
  line += ' ';
  // Messages carry text from devices and endpoints: no control character may start a line.
  line += sanitize_text(message, UINT64_MAX);
  line += '\n';
  struct stat before {};
  const bool empty = ::fstat(fd.get(), &before) == 0 && before.st_size == 0;
  // One write() call for lines of any sane length. Flushed before the caller goes on: the line
  // often warns of what the caller's next save makes unseen at the next start.
  if (!write_all(fd.get(), line)) return;
  (void)full_flush(fd.get());
  // A log just made lasts only once its name does.
  if (empty) (void)flush_folder(path.parent_path());
}

void log_account_removed(const GuardState& state, std::string_view name) {
  append_alert_log(state, std::string(kRemoved).append(name));
}

Result<void, std::string> make_alert_log_owner_only(const GuardState& state) {
  const auto path = data_file_path(state, "alerts.log");
  if (!path) return {};
  struct stat info {};
  if (::stat(path->c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR)) return {};
  auto changed = set_owner_only_mode(*path);
  if (!changed) return fail("alerts.log could not be made owner-only: " + changed.error());
  return {};
}

std::string alert_log_tail(const GuardState& state) {
  const auto path = data_file_path(state, "alerts.log");
  if (!path) return {};
  auto tail = read_regular_file_tail(*path, kAlertLogTailBytes);
  if (!tail.ok() || !*tail) return {};
  std::string text = std::move((*tail)->bytes);
  if (!(*tail)->whole) {
    const std::size_t first_feed = text.find('\n');
    text.erase(0, first_feed == std::string::npos ? text.size() : first_feed + 1);
  }
  return text;
}

std::set<std::string, std::less<>> seals_never_saved(std::string_view log) {
  std::set<std::string, std::less<>> names;
  while (!log.empty()) {
    const std::size_t end = log.find('\n');
    std::string_view line = log.substr(0, end);
    log = end == std::string_view::npos ? std::string_view() : log.substr(end + 1);
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    line.remove_prefix(space + 1);
    const auto name_after = [&](std::string_view prefix) {
      const std::string_view rest = line.substr(prefix.size());
      return std::string(rest.substr(0, rest.find_first_of(": ")));
    };
    if (line.starts_with(kSealNotSaved)) {
      names.insert(name_after(kSealNotSaved));
    } else if (line.starts_with(kRemoved)) {
      names.erase(name_after(kRemoved));
    } else if (line.starts_with(kSavedAgain) &&
               line.find(kBaselinesFile) != std::string_view::npos) {
      names.clear();
    }
  }
  return names;
}

}  // namespace fv
