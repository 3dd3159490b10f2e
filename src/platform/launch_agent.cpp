/*
 * Works out where the current system's login item lives, checks for, writes or removes a file at a
 * given path, and finds the running executable. login_item_file picks the location by a kind fixed
 * at compile time; the file functions take whatever path the caller passes, so they serve both
 * kinds despite their names. Nothing is shared between calls, and failures come back as values: an
 * empty optional, false, or a Result with the system's error text.
 */
#include "src/platform/launch_agent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include "src/base/files.h"
#include "src/base/unique_fd.h"
#include "src/base/write_all.h"

namespace fv {

std::optional<std::filesystem::path> launch_agent_file(std::string_view label) {
  const auto home = home_folder();
  if (!home) return std::nullopt;
  return *home / "Library" / "LaunchAgents" / (std::string(label) + ".plist");
}

std::optional<std::filesystem::path> xdg_autostart_file(std::string_view label) {
  const std::string file_name = std::string(label) + ".desktop";
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // An XDG_CONFIG_HOME of /x with the label a gives /x/autostart/a.desktop; a relative value such
  // as x falls through to the home folder.
  if (config != nullptr && *config == '/') {
    return std::filesystem::path(config) / "autostart" / file_name;
  }
  const auto home = home_folder();
  if (!home) return std::nullopt;
  return *home / ".config" / "autostart" / file_name;
}

LoginItemKind login_item_kind() {
#ifdef __APPLE__
  return LoginItemKind::LaunchAgent;
#else
  return LoginItemKind::XdgAutostart;
#endif
}

std::optional<std::filesystem::path> login_item_file(std::string_view label) {
  switch (login_item_kind()) {
    case LoginItemKind::LaunchAgent:
      return launch_agent_file(label);
    case LoginItemKind::XdgAutostart:
      return xdg_autostart_file(label);
  }
  return std::nullopt;
}

bool launch_agent_present(const std::filesystem::path& file) {
  struct stat info {};
  return ::stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

Result<std::string, std::string> running_executable_path() {
#ifdef __APPLE__
  std::uint32_t size = 0;
  // With no room offered, this call fails but sets `size` to the bytes needed, which the second
  // call then gets.
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buffer(size + 1, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) return fail(os_error_text(ENAMETOOLONG));
  return std::string(buffer.data());
#else
  std::vector<char> buffer(4096);
  while (true) {
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return fail(os_error_text(errno));
    // readlink cuts a long path without an error and adds no terminator, so a result that fills
    // the buffer may be incomplete: 4096 bytes in a 4096-byte buffer means another try with 8192.
    if (static_cast<std::size_t>(length) < buffer.size()) {
      return std::string(buffer.data(), static_cast<std::size_t>(length));
    }
    buffer.resize(buffer.size() * 2);
  }
#endif
}

Result<void, LaunchAgentWriteError> write_launch_agent(const std::filesystem::path& file,
                                                       std::string_view text) {
  std::error_code error;
  std::filesystem::create_directories(file.parent_path(), error);
  if (error) return fail(LaunchAgentWriteError{LaunchAgentStep::CreateFolder, error.message()});

  // In place with the default mode, not through an owner-only temporary file: the login item
  // belongs to the system, which reads it at the next login.
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return fail(LaunchAgentWriteError{LaunchAgentStep::WriteFile, os_error_text(errno)});
  if (!write_all(fd.get(), text)) {
    return fail(LaunchAgentWriteError{LaunchAgentStep::WriteFile, os_error_text(errno)});
  }
  // Closing can report a write error that was delayed until then, so it is checked too; an
  // interrupted close is not taken as a failed write.
  if (!fd.close_checked() && errno != EINTR) {
    return fail(LaunchAgentWriteError{LaunchAgentStep::WriteFile, os_error_text(errno)});
  }
  return {};
}

Result<void, std::string> remove_launch_agent(const std::filesystem::path& file) {
  // unlink removes a symbolic link itself, not its target, whereas launch_agent_present follows
  // the link.
  if (::unlink(file.c_str()) == 0 || errno == ENOENT) return {};
  return fail(os_error_text(errno));
}

}  // namespace fv
