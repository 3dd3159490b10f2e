#include "src/apivault/folder_scan.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <utility>

#include "core/src/secret.h"

namespace fv {
namespace fs = std::filesystem;
namespace {

// Dependencies, build output and caches: never entered.
constexpr std::string_view kSkippedFolders[] = {"target", "dist",        "node_modules",
                                                "build",  "__pycache__", "venv"};

std::optional<std::string> home_folder() {
  if (const char* home = std::getenv("HOME")) return std::string(home);
  if (const char* profile = std::getenv("USERPROFILE")) return std::string(profile);
  return std::nullopt;
}

bool skipped_folder(const std::string& name) {
  if (!name.empty() && name.front() == '.') return true;
  for (std::string_view skipped : kSkippedFolders) {
    if (name == skipped) return true;
  }
  return false;
}

// The whole file, or none when it cannot be opened or read.
std::optional<std::string> read_whole(const fs::path& path, std::uintmax_t size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(size), '\0');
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

struct WipeOnExit {
  std::string& bytes;
  ~WipeOnExit() { wipe_memory(bytes.data(), bytes.size()); }
};

}  // namespace

Result<fs::path, std::string> resolve_scan_root(std::string_view dir) {
  const auto home = home_folder();
  fs::path root;
  if (!dir.empty() && dir.front() == '~' && home) {
    std::string_view rest = dir.substr(1);
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    root = rest.empty() ? fs::path(*home) / "" : fs::path(*home) / fs::path(rest);
  } else if (!dir.empty()) {
    root = fs::path(dir);
  } else if (home) {
    root = fs::path(*home);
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
      auto bytes = read_whole(entry.path(), size);
      if (!bytes) continue;
      // The file may hold live keys: leave no copy of them in freed memory.
      const WipeOnExit wipe{*bytes};
      ++result.files_scanned;
      const std::string_view probe = std::string_view(*bytes).substr(0, kScanBinaryProbeBytes);
      if (probe.find('\0') != std::string_view::npos) continue;
      // Invalid UTF-8 never changes a find: the detector matches ASCII only, and an invalid byte
      // is no identifier byte, as its replacement character is not.
      for (KeyFinding& finding : find_key_like_text(*bytes)) {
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
