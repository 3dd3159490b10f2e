#include "src/guardfiles/guard_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <system_error>
#include <vector>

#include "src/antelope/account_read.h"
#include "src/antelope/public_key.h"
#include "src/antelope/util.h"
#include "src/guard/rotation_settings.h"
#include "src/platform/platform.h"

namespace fv {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

std::string os_error_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Guard files are small; an unreadable one counts as missing.
std::optional<std::string> read_guard_file(const GuardState& state, std::string_view name) {
  const auto path = data_file_path(state, name);
  if (!path) return std::nullopt;
  auto text = read_file_if_exists(*path);
  if (!text.ok()) return std::nullopt;
  return std::move(*text);
}

// accounts.txt: valid names, one a line, at most 64 kept lines (repeats included).
std::vector<std::string> parse_accounts_text(std::string_view text) {
  std::vector<std::string> names;
  while (!text.empty() && names.size() < kMaxWatchedAccounts) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_white_space(line);
    if (is_valid_account_name(line)) names.emplace_back(line);
  }
  return names;
}

// baselines.json: an object of string arrays, or nothing at all.
std::map<std::string, std::vector<std::string>> parse_baselines_text(const std::string& text) {
  std::map<std::string, std::vector<std::string>> baselines;
  const json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return {};
  for (const auto& [name, lines] : doc.items()) {
    if (!lines.is_array()) return {};
    std::vector<std::string> list;
    for (const auto& line : lines) {
      if (!line.is_string()) return {};
      list.push_back(line.get<std::string>());
    }
    baselines[name] = std::move(list);
  }
  return baselines;
}

// A stored key line in canonical key text, so a legacy key matches the chain's PUB_K1_ form.
std::string normalize_baseline_line(const std::string& line) {
  static const std::string kKeyMark = " \xC2\xB7 key ";
  static const std::string kSep = " \xC2\xB7 ";
  const std::size_t mark = line.find(kKeyMark);
  if (mark == std::string::npos) return line;
  const std::string perm = line.substr(0, mark);
  const std::string rest = line.substr(mark + kKeyMark.size());
  const std::size_t sep = rest.find(kSep);
  if (sep == std::string::npos) return line;
  return perm + kKeyMark + normalize_key_text(rest.substr(0, sep)) + kSep +
         rest.substr(sep + kSep.size());
}

void load_rotation_settings(const std::string& text, GuardState& state) {
  const json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return;
  std::size_t seen = 0;
  for (const auto& [name, member] : doc.items()) {  // byte order of names
    if (seen++ == kMaxRotationMembers) break;
    if (!is_valid_account_name(name)) continue;
    RotationSettings settings;
    if (member.is_object()) {
      const auto mode = member.find("mode");
      if (mode != member.end() && mode->is_string()) {
        settings.mode =
            parse_rotation_mode(mode->get_ref<const std::string&>()).value_or(RotationMode::Alert);
      }
    }
    const json* backups = nullptr;
    if (member.is_object()) {
      const auto it = member.find("backups");
      if (it != member.end() && it->is_array()) backups = &*it;
    }
    if (backups == nullptr) {
      settings.mode = RotationMode::Alert;
    } else {
      std::string joined;
      bool first = true;
      for (const auto& element : *backups) {
        if (!element.is_string()) continue;
        if (!first) joined += ',';
        joined += element.get_ref<const std::string&>();
        first = false;
      }
      auto keys = parse_backup_keys(joined);
      if (!keys.ok()) {
        settings.mode = RotationMode::Alert;
      } else {
        settings.backups = std::move(*keys);
        if (settings.backups.empty()) settings.mode = RotationMode::Alert;
      }
    }
    state.rotation_settings[name] = std::move(settings);
  }
}

}  // namespace

std::optional<fs::path> data_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return fs::path(home) / "Library" / "Application Support" / "ferrovantis";
}

std::optional<fs::path> data_file_path(const GuardState& state, std::string_view name) {
  if (!state.data_dir) return std::nullopt;
  return *state.data_dir / fs::path(name);
}

std::string pretty_json_text(const json& value) {
  return value.dump(2, ' ', false, json::error_handler_t::replace);
}

std::string accounts_file_text(const GuardState& state) {
  std::string text;
  for (const auto& account : state.accounts) {
    text += account.name;
    text += '\n';
  }
  return text;
}

std::string baselines_file_text(const GuardState& state) {
  json doc = json::object();
  for (const auto& account : state.accounts) {
    if (account.baseline) doc[account.name] = *account.baseline;
  }
  return pretty_json_text(doc);
}

std::string rotation_file_text(const GuardState& state) {
  json doc = json::object();
  for (const auto& [name, settings] : state.rotation_settings) {
    json backups = json::array();
    for (const auto& key : settings.backups) backups.push_back(format_public_key(key));
    doc[name] = json{{"backups", std::move(backups)}, {"mode", rotation_mode_name(settings.mode)}};
  }
  return pretty_json_text(doc);
}

void write_file_atomic(const fs::path& path, std::string_view bytes) {
  fs::path tmp = path;
  tmp.replace_extension("tmp");
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    // Nothing was created by us unless the open half-succeeded; make sure nothing is left.
    ::unlink(tmp.c_str());
    return;
  }
  while (::fchmod(fd, 0600) != 0 && errno == EINTR) {
  }
  const bool ok =
      write_all(fd, bytes) && full_flush(fd) && ::rename(tmp.c_str(), path.c_str()) == 0;
  ::close(fd);
  if (!ok) ::unlink(tmp.c_str());
}

void save_guard_files(const GuardState& state) {
  if (!state.data_dir) return;
  std::error_code ignored;
  fs::create_directories(*state.data_dir, ignored);
  write_file_atomic(*state.data_dir / "accounts.txt", accounts_file_text(state));
  write_file_atomic(*state.data_dir / "baselines.json", baselines_file_text(state));
  write_file_atomic(*state.data_dir / "rotation.json", rotation_file_text(state));
}

void append_alert_log(const GuardState& state, std::string_view message) {
  const auto path = data_file_path(state, "alerts.log");
  if (!path) return;
  // Owner-only like the guard files: it names the guarded accounts and their keys.
  const int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string line = std::to_string(unix_time_now());
  line += ' ';
  line += message;
  line += '\n';
  (void)write_all(fd, line);  // one write() call for lines of any sane length
  ::close(fd);
}

Result<std::optional<std::string>, std::string> read_file_if_exists(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(os_error_text(errno));
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return fail(os_error_text(error));
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!is_valid_utf8(text)) return fail(std::string("stream did not contain valid UTF-8"));
  return std::optional<std::string>(std::move(text));
}

Result<void, std::string> set_owner_only_mode(const fs::path& path) {
  const std::string& native = path.native();
  if (native.find('\0') != std::string::npos) {
    return fail(std::string("file name contained an unexpected NUL byte"));
  }
  for (;;) {
    if (::chmod(native.c_str(), 0600) == 0) return {};
    if (errno != EINTR) return fail(os_error_text(errno));
  }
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

void load_guard_files(GuardState& state) {
  std::vector<std::string> names;
  if (auto text = read_guard_file(state, "accounts.txt")) names = parse_accounts_text(*text);

  std::map<std::string, std::vector<std::string>> baselines;
  if (auto text = read_guard_file(state, "baselines.json")) baselines = parse_baselines_text(*text);

  if (auto text = read_guard_file(state, "rotation.json")) load_rotation_settings(*text, state);

  for (const auto& name : names) {
    if (find_account(state, name) != nullptr) continue;
    WatchedAccount account;
    account.name = name;
    if (const auto it = baselines.find(name); it != baselines.end()) {
      std::vector<std::string> lines;
      for (const auto& line : it->second) lines.push_back(normalize_baseline_line(line));
      account.baseline = make_fingerprint(std::move(lines));
    }
    state.accounts.push_back(std::move(account));
  }
}

}  // namespace fv
