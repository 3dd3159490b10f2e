#include "src/apivault/folder_scan.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <utility>

#include "core/src/secret.h"
#include "src/apivault/vault_store.h"

namespace fv {
namespace fs = std::filesystem;
namespace {

// Dependencies, build output and caches: never entered.
constexpr std::string_view kSkippedFolders[] = {"target", "dist",        "node_modules",
                                                "build",  "__pycache__", "venv"};

bool skipped_folder(const std::string& name) {
  if (!name.empty() && name.front() == '.') return true;
  for (std::string_view skipped : kSkippedFolders) {
    if (name == skipped) return true;
  }
  return false;
}

// The whole file, or none when it cannot be opened or read. It may hold live keys: no copy of
// them is left in freed memory.
std::optional<SecretBytes> read_whole(const fs::path& path, std::uintmax_t size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  SecretBytes bytes(static_cast<std::size_t>(size));
  std::size_t done = 0;
  bool ok = true;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;  // shrank since it was listed
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  bytes.resize(done);
  return bytes;
}

}  // namespace

Result<fs::path, std::string> resolve_scan_root(std::string_view dir) {
  const auto home = home_folder();
  fs::path root;
  if (!dir.empty() && dir.front() == '~' && home) {
    std::string_view rest = dir.substr(1);
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    root = rest.empty() ? *home / "" : *home / fs::path(rest);
  } else if (!dir.empty()) {
    root = fs::path(dir);
  } else if (home) {
    root = *home;
  } else {
    return fail(std::string("no home folder"));
  }
  std::error_code error;
  if (!fs::is_directory(root, error)) return fail(std::string("that folder doesn't exist"));
  return root;
}

ScanResult scan_folder(const fs::path& root) {
  ScanResult result;
  std::vector<std::pair<fs::path, std::size_t>> stack{{root, 0}};
  while (!stack.empty()) {
    const auto [folder, depth] = std::move(stack.back());
    stack.pop_back();
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) continue;
    for (; it != fs::directory_iterator(); it.increment(error)) {
      if (error) break;
      const fs::directory_entry& entry = *it;
      std::error_code status_error;
      const fs::file_status status = entry.symlink_status(status_error);
      if (status_error) continue;
      if (fs::is_directory(status)) {
        if (skipped_folder(entry.path().filename().string())) continue;
        if (depth + 1 > kScanMaxDepth) {
          result.truncated = true;
        } else {
          stack.emplace_back(entry.path(), depth + 1);
        }
        continue;
      }
      if (!fs::is_regular_file(status)) continue;

      if (result.files_scanned >= kScanMaxFiles || result.hits.size() >= kScanMaxHits) {
        result.truncated = true;
        return result;
      }
      std::error_code size_error;
      const std::uintmax_t size = entry.file_size(size_error);
      if (size_error || size == 0 || size > kScanMaxFileBytes) continue;
      const auto bytes = read_whole(entry.path(), size);
      if (!bytes) continue;
      ++result.files_scanned;
      const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
      const std::string_view probe = text.substr(0, kScanBinaryProbeBytes);
      if (probe.find('\0') != std::string_view::npos) continue;
      // Invalid UTF-8 never changes a find: the detector matches ASCII only, and an invalid byte
      // is no identifier byte, as its replacement character is not.
      for (KeyFinding& finding : find_key_like_text(text)) {
        if (result.hits.size() >= kScanMaxHits) {
          result.truncated = true;
          break;
        }
        result.hits.push_back({entry.path(), std::move(finding)});
      }
    }
  }
  return result;
}

}  // namespace fv
