// The alert log: its timed lines appended and flushed, kept while it cannot be written, and its
// tail read back at start-up.
#include "src/guardfiles/alert_log.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "src/base/clock.h"
#include "src/base/files.h"
#include "src/base/unique_fd.h"
#include "src/base/utf8.h"
#include "src/base/write_all.h"
#include "src/guardfiles/data_folder.h"
#include "src/guardfiles/file_texts.h"
#include "src/platform/platform.h"

namespace fv {
namespace {

namespace fs = std::filesystem;

std::string timed_line(std::string_view message) {
  std::string line = std::to_string(unix_time_now());
  line += ' ';
  // Messages carry text from devices and endpoints: no control character may start a line.
  line += sanitize_text(message, UINT64_MAX);
  line += '\n';
  return line;
}

// How many of the lines are in the log, flushed, and why the next one is not.
struct Appended {
  std::size_t lines = 0;
  std::string failure;
};

// Appends whole lines in order, until one fails, and flushes them to storage before it returns:
// a line often warns of what the caller's next save makes unseen at the next start.
Appended append_lines(const fs::path& path, const std::vector<std::string_view>& lines) {
  Appended out;
  // Owner-only like the guard files: it names the guarded accounts and their keys. Open for
  // reading too, to see how its last line ends.
  const UniqueFd fd(
      ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    out.failure = errno == ELOOP
                      ? std::string(kAlertLogFile) + " is a symbolic link — refusing to follow it"
                      : os_error_text(errno);
    return out;
  }
  struct stat info {};
  const bool regular = ::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode);
  const off_t start = regular ? info.st_size : 0;
  off_t end = start;
  // A line that an earlier failure left half-written, and could not take back, ends here: no
  // line is ever glued to it.
  std::string ended;
  char last = 0;
  if (regular && start > 0 && ::pread(fd.get(), &last, 1, start - 1) == 1 && last != '\n') {
    ended = "\n";
  }
  for (const std::string_view line : lines) {
    std::string_view bytes = line;
    if (!ended.empty()) bytes = ended.append(line);
    // One write() call for lines of any sane length.
    if (!write_all(fd.get(), bytes)) {
      out.failure = os_error_text(errno);
      // A full disk may have taken part of it.
      if (regular) (void)::ftruncate(fd.get(), end);
      break;
    }
    ended.clear();
    end += static_cast<off_t>(bytes.size());
    ++out.lines;
  }
  if (out.lines == 0) return out;
  // A pipe, for one, has nothing to flush.
  if (!full_flush(fd.get()) && errno != EINVAL) {
    out.failure = os_error_text(errno);
    if (regular) (void)::ftruncate(fd.get(), start);
    out.lines = 0;
    return out;
  }
  // A log just made lasts only once its name does.
  if (start == 0) (void)flush_folder(path.parent_path());
  return out;
}

// The oldest waiting lines give way once they hold more than the bound; the newest stays.
void keep_waiting_within_bounds(GuardFilesHealth& files) {
  std::size_t bytes = 0;
  for (const std::string& line : files.alert_log_waiting) bytes += line.size();
  while (bytes > kAlertLogWaitingBytes && files.alert_log_waiting.size() > 1) {
    bytes -= files.alert_log_waiting.front().size();
    files.alert_log_waiting.pop_front();
    saturating_increment(files.alert_log_dropped);
  }
}

void tell_outage(GuardLock& lock) {
  GuardState& state = *lock;
  const std::string& why = state.files.alert_log_failure;
  append_feed_event(lock, kFeedErr,
                    "alerts.log not written — " + why + " (in " + state.data_dir->string() +
                        "); its lines wait in memory and are appended, each with its own time, "
                        "at the next check that can write it; a restart before then loses them");
  show_desktop_notification(make_desktop_notification(
      "Ferrovantis: alerts.log not written",
      why + ". Its lines (alerts, seals, failed saves) wait in memory and are appended at the next "
            "check that can write it. If Ferrovantis stops before then, they are lost, and the "
            "next start cannot know what they said: a seal that was never saved is then taken for "
            "a new one, without a warning."));
}

}  // namespace

void append_waiting_alert_lines(GuardLock& lock) {
  GuardState& state = *lock;
  GuardFilesHealth& files = state.files;
  const auto path = data_file_path(state, kAlertLogFile);
  if (!path || files.alert_log_waiting.empty()) return;
  std::vector<std::string_view> lines;
  // Where lines were dropped, the log says so first.
  std::string gap;
  if (files.alert_log_dropped > 0) {
    gap = timed_line("LINES LOST " + std::to_string(files.alert_log_dropped) +
                     ": alerts.log could not be written, and the oldest lines that waited for "
                     "it were dropped");
    lines.push_back(gap);
  }
  for (const std::string& line : files.alert_log_waiting) lines.push_back(line);
  const Appended done = append_lines(*path, lines);

  std::size_t written = done.lines;
  const std::uint64_t dropped = files.alert_log_dropped;
  if (!gap.empty() && written > 0) {
    files.alert_log_dropped = 0;
    --written;
  }
  files.alert_log_waiting.erase(
      files.alert_log_waiting.begin(),
      files.alert_log_waiting.begin() + static_cast<std::ptrdiff_t>(written));
  const bool outage = !files.alert_log_failure.empty();
  files.alert_log_failure = done.failure;
  if (!done.failure.empty()) {
    if (!outage) tell_outage(lock);
    return;
  }
  if (!outage) return;
  std::string text = "alerts.log written again — " + std::to_string(written) +
                     " line(s) that waited appended, each with its own time (in " +
                     state.data_dir->string() + ")";
  if (dropped > 0) {
    text += "; " + std::to_string(dropped) + " older line(s) were dropped while it waited";
  }
  append_feed_event(lock, kFeedSeal, std::move(text));
}

void append_alert_log(GuardLock& lock, std::string_view message) {
  GuardState& state = *lock;
  if (!state.data_dir) return;
  state.files.alert_log_waiting.push_back(timed_line(message));
  keep_waiting_within_bounds(state.files);
  append_waiting_alert_lines(lock);
}

bool alert_lines_wait(const GuardState& state) {
  return !state.files.alert_log_waiting.empty();
}

void append_alert_log_at(const fs::path& path, std::string_view message) {
  const std::string line = timed_line(message);
  (void)append_lines(path, {line});
}

void log_account_removed(GuardLock& lock, std::string_view name) {
  append_alert_log(lock, std::string(kRemoved).append(name));
}

Result<void, std::string> make_alert_log_owner_only(const GuardState& state) {
  const auto path = data_file_path(state, kAlertLogFile);
  if (!path) return {};
  struct stat info {};
  if (::lstat(path->c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR)) return {};
  // A link's mode is its target's: it is left alone, and the first line tells that it is refused.
  if (S_ISLNK(info.st_mode)) return {};
  auto changed = set_owner_only_mode(*path);
  if (!changed) return fail("alerts.log could not be made owner-only: " + changed.error());
  return {};
}

Result<std::string, std::string> alert_log_tail(const GuardState& state) {
  const auto path = data_file_path(state, kAlertLogFile);
  if (!path) return std::string();
  auto tail = read_regular_file_tail(*path, kAlertLogTailBytes);
  if (!tail) return fail(std::move(tail.error()));
  if (!*tail) return std::string();
  std::string text = std::move((*tail)->bytes);
  if (!(*tail)->whole) {
    const std::size_t first_feed = text.find('\n');
    text.erase(0, first_feed == std::string::npos ? text.size() : first_feed + 1);
  }
  // A last line without its line feed was cut short: it may name another account than it meant.
  text.erase(text.rfind('\n') + 1);
  return text;
}

std::map<std::string, bool, std::less<>> seals_never_saved(std::string_view log) {
  std::map<std::string, bool, std::less<>> names;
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
      names[name_after(kSealNotSaved)] = true;
    } else if (line.starts_with(kRemoved)) {
      names.erase(name_after(kRemoved));
    } else if (line.starts_with(kBaselinesDamaged)) {
      // What lost a baseline since is the damage.
      names.clear();
    } else if (line.starts_with(kSavedAgain) &&
               line.find(kBaselinesFile) != std::string_view::npos) {
      for (auto& entry : names) entry.second = false;
    }
  }
  return names;
}

}  // namespace fv
