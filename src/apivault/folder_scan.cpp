#include "src/apivault/folder_scan.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <utility>

#include "core/src/secret.h"
#include "src/base/files.h"
#include "src/base/unique_fd.h"

namespace fv {
namespace fs = std::filesystem;
namespace {

// Dependencies, build output and caches: never entered.
constexpr std::string_view kSkippedFolders[] = {"target", "dist",        "node_modules",
                                                "build",  "__pycache__", "venv"};

bool skipped_folder(std::string_view name) {
  if (!name.empty() && name.front() == '.') return true;
  for (std::string_view skipped : kSkippedFolders) {
    if (name == skipped) return true;
  }
  return false;
}

std::string cannot_read(int error) {
  return "that folder can't be read — " + os_error_text(error);
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

// Each name is opened as one component of its opened parent: a link is never followed, and a
// FIFO swapped in after the listing is opened without waiting for a writer.
UniqueFd open_in(int parent, const char* name, int flags) {
  return UniqueFd(::openat(parent, name, flags | O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

// A listing of the folder `folder` that leaves `folder` itself open for the entries.
DirStream list_folder(const UniqueFd& folder) {
  UniqueFd copy(::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0));
  if (!copy) return nullptr;
  DirStream dir(::fdopendir(copy.get()));
  if (dir) copy.release();  // the stream owns it now
  return dir;
}

enum class FileRead { Read, WrongSize, Unreadable, Gone };

// Reads the regular file `name` of `folder` whole into `buffer`, which may hold live keys and
// is reused from file to file; `length` is the number of bytes read.
FileRead read_file(const UniqueFd& folder, const char* name, SecretBytes& buffer,
                   std::size_t& length) {
  const UniqueFd file = open_in(folder.get(), name, 0);
  if (!file) return errno == ENOENT ? FileRead::Gone : FileRead::Unreadable;
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return FileRead::Unreadable;
  if (info.st_size <= 0 || static_cast<std::uintmax_t>(info.st_size) > kScanMaxFileBytes) {
    return FileRead::WrongSize;
  }
  const auto size = static_cast<std::size_t>(info.st_size);
  if (buffer.size() < size) buffer.resize(size);
  length = 0;
  while (length < size) {
    const ssize_t n = ::read(file.get(), buffer.data() + length, size - length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FileRead::Unreadable;
    if (n == 0) break;  // shrank since it was measured
    length += static_cast<std::size_t>(n);
  }
  return FileRead::Read;
}

// The type of a listed entry without following a link; DT_UNKNOWN when it cannot be told, with
// `gone` set when the entry vanished.
unsigned char entry_type(const UniqueFd& folder, const dirent& entry, bool& gone) {
  gone = false;
  if (entry.d_type != DT_UNKNOWN) return entry.d_type;
  struct stat info {};
  if (::fstatat(folder.get(), entry.d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
    gone = errno == ENOENT;
    return DT_UNKNOWN;
  }
  if (S_ISDIR(info.st_mode)) return DT_DIR;
  if (S_ISREG(info.st_mode)) return DT_REG;
  return DT_LNK;  // a link or something else: never read
}

struct PendingFolder {
  std::shared_ptr<const UniqueFd> parent;
  std::string name;
  fs::path path;
  std::size_t depth = 0;
};

}  // namespace

Result<fs::path, std::string> resolve_scan_root(std::string_view dir) {
  // The system would take the name only up to its NUL: a folder the operator did not name.
  if (dir.find('\0') != std::string_view::npos) {
    return fail(std::string("a folder name can't contain a NUL byte"));
  }
  const auto home = home_folder_or_user_profile();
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
  if (fs::is_directory(root, error)) return root;
  if (error && error != std::errc::no_such_file_or_directory &&
      error != std::errc::not_a_directory) {
    return fail(cannot_read(error.value()));
  }
  return fail(std::string("that folder doesn't exist"));
}

Result<ScanResult, std::string> scan_folder(const fs::path& root,
                                            const ScanEntryHook& before_open) {
  // The root alone may be reached through links.
  UniqueFd opened_root(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  if (!opened_root) return fail(cannot_read(errno));
  const auto root_fd = std::make_shared<const UniqueFd>(std::move(opened_root));

  ScanResult result;
  SecretBytes buffer;
  // Each pending folder keeps its parent open; the stack only ever holds children of the
  // folders on the way down, so few descriptors are open at a time.
  std::vector<PendingFolder> stack{{nullptr, {}, root, 0}};
  while (!stack.empty()) {
    PendingFolder pending = std::move(stack.back());
    stack.pop_back();
    std::shared_ptr<const UniqueFd> folder = root_fd;
    if (pending.parent) {
      if (before_open) before_open(pending.path);
      UniqueFd opened = open_in(pending.parent->get(), pending.name.c_str(), O_DIRECTORY);
      if (!opened) {
        if (errno != ENOENT) ++result.skipped;
        continue;
      }
      folder = std::make_shared<const UniqueFd>(std::move(opened));
      pending.parent.reset();
    }
    const DirStream dir = list_folder(*folder);
    if (!dir) {
      ++result.skipped;
      continue;
    }
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir.get());
      if (entry == nullptr) {
        if (errno != 0) ++result.skipped;  // the listing broke off
        break;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      bool gone = false;
      const unsigned char type = entry_type(*folder, *entry, gone);
      if (type == DT_UNKNOWN) {
        if (!gone) ++result.skipped;
        continue;
      }
      if (type == DT_DIR) {
        if (skipped_folder(name)) continue;
        if (pending.depth + 1 > kScanMaxDepth) {
          result.truncated = true;
        } else {
          stack.push_back({folder, std::string(name), pending.path / name, pending.depth + 1});
        }
        continue;
      }
      if (type != DT_REG) continue;

      if (result.files_scanned >= kScanMaxFiles || result.hits.size() >= kScanMaxHits) {
        result.truncated = true;
        return result;
      }
      if (before_open) before_open(pending.path / name);
      std::size_t length = 0;
      const FileRead read = read_file(*folder, entry->d_name, buffer, length);
      if (read == FileRead::Unreadable) ++result.skipped;
      if (read != FileRead::Read) continue;
      ++result.files_scanned;
      const std::string_view text(reinterpret_cast<const char*>(buffer.data()), length);
      const std::string_view probe = text.substr(0, kScanBinaryProbeBytes);
      if (probe.find('\0') != std::string_view::npos) continue;
      // Invalid UTF-8 never changes a find: the detector matches ASCII only, and an invalid byte
      // is no identifier byte, as its replacement character is not.
      std::vector<KeyFinding> finds = find_key_like_text(text);
      if (finds.empty()) continue;
      const fs::path path = pending.path / name;
      for (KeyFinding& finding : finds) {
        if (result.hits.size() >= kScanMaxHits) {
          result.truncated = true;
          break;
        }
        result.hits.push_back({path, std::move(finding)});
      }
    }
  }
  return result;
}

}  // namespace fv
