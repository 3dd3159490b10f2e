// Where the guard keeps its files, and that no one but the owner may read them.
#include "src/guardfiles/data_folder.h"

#include <errno.h>
#include <sys/stat.h>

#include "src/base/files.h"

namespace fv {

namespace fs = std::filesystem;

std::optional<fs::path> data_file_path(const GuardState& state, std::string_view name) {
  if (!state.data_dir) return std::nullopt;
  return *state.data_dir / fs::path(name);
}

Result<void, std::string> set_owner_only_mode(const fs::path& path) {
  const std::string& native = path.native();
  // c_str() is read only up to the first NUL, so chmod would otherwise change the mode of a
  // shorter, different path.
  if (native.find('\0') != std::string::npos) {
    return fail(std::string("file name contained an unexpected NUL byte"));
  }
  for (;;) {
    if (::chmod(native.c_str(), 0600) == 0) return {};
    // Only a call interrupted by a signal is repeated; any other error ends the loop.
    if (errno != EINTR) return fail(os_error_text(errno));
  }
}

std::vector<std::string> make_data_folders_owner_only(const GuardState& state) {
  std::vector<std::string> messages;
  if (!state.data_dir) return messages;
  std::vector<fs::path> folders;
  // With data_dir() at /d and the state's folder at /d/testnet both are changed; when the two are
  // equal, the folder is listed once.
  if (auto top = data_dir(); top && *top != *state.data_dir) folders.push_back(*top);
  folders.push_back(*state.data_dir);
  for (const fs::path& folder : folders) {
    auto changed = make_folder_owner_only(folder);
    if (!changed) {
      // The loop goes on, so a failure on the first folder does not spare the second.
      messages.push_back("data folder " + folder.string() +
                         " could not be made owner-only: " + changed.error());
    }
  }
  return messages;
}

}  // namespace fv
