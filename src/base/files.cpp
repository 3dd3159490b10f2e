#include "src/base/files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include "src/base/clock.h"
#include "src/base/unique_fd.h"
#include "src/base/write_all.h"

namespace fv {
namespace fs = std::filesystem;
namespace {

using ReadResult = Result<std::optional<std::string>, std::string>;

std::string not_followed(const fs::path& path) {
  return path.filename().string() + " is a symbolic link — refusing to follow it";
}

// A folder keeps the system's own words for it.
std::string not_regular(const fs::path& path, mode_t mode) {
  if (S_ISDIR(mode)) return os_error_text(EISDIR);
  return path.filename().string() + " is not a regular file — refusing to read it";
}

std::string too_large(const fs::path& path, std::size_t max_bytes) {
  return path.filename().string() + " is larger than " + std::to_string(max_bytes) +
         " bytes — refusing to read it";
}

// What stands at the path, or why nothing could be learnt; the error is an errno value.
Result<struct stat, int> entry_at(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return fail(errno);
  return info;
}

int open_retrying(const fs::path& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Owner-only from the moment it exists, and a file of our own: a name already there is removed
// first (a link is removed, not what it points to), and the new one is made only if nothing
// took the name meanwhile.
Result<void, std::string> replace_file_through(const fs::path& path, const fs::path& tmp,
                                               std::string_view bytes,
                                               const BeforeReplace& before_replace = {}) {
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return fail(os_error_text(errno));
  UniqueFd file(open_retrying(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return fail(os_error_text(errno));  // nothing of ours to remove
  int failure = 0;
  int chmod_rc = 0;
  // The mode asked for at creation passes through the umask; the file gets exactly 0600.
  while ((chmod_rc = ::fchmod(file.get(), 0600)) != 0 && errno == EINTR) {
  }
  if (chmod_rc != 0 || !write_all(file.get(), bytes) || !full_flush(file.get())) failure = errno;
  if (!file.close_checked() && failure == 0 && errno != EINTR) failure = errno;
  if (failure == 0 && before_replace) {
    if (auto refused = before_replace(); !refused) {
      ::unlink(tmp.c_str());
      return refused;
    }
  }
  if (failure == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) failure = errno;
  if (failure != 0) {
    ::unlink(tmp.c_str());
    return fail(os_error_text(failure));
  }
  // The new name is on storage only once the folder is: a power loss before that could bring the
  // old file back.
  if (!flush_folder(path.parent_path())) {
    return fail(std::string(kWrittenNotFlushed) + os_error_text(errno));
  }
  return {};
}

// A regular file opened for reading, and its size when it was opened.
struct OpenedFile {
  UniqueFd fd;
  std::uint64_t size = 0;
};

// Opens a regular file for reading; none when it does not exist. Looked at before it is opened,
// so that no device or pipe is ever opened at all; the open descriptor is checked again, since
// the entry may change in between. A file larger than `max_bytes`, when given, is refused before
// any of it is read.
Result<std::optional<OpenedFile>, std::string> open_for_reading(
    const fs::path& path, std::optional<std::size_t> max_bytes) {
  const auto entry = entry_at(path);
  if (!entry) {
    if (entry.error() == ENOENT) return std::optional<OpenedFile>();
    return fail(os_error_text(entry.error()));
  }
  if (S_ISLNK(entry->st_mode)) return fail(not_followed(path));
  if (!S_ISREG(entry->st_mode)) return fail(not_regular(path, entry->st_mode));
  if (max_bytes && static_cast<std::uintmax_t>(entry->st_size) > *max_bytes) {
    return fail(too_large(path, *max_bytes));
  }

  UniqueFd file(open_retrying(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!file) {
    const int error = errno;
    if (error == ENOENT) return std::optional<OpenedFile>();
    const auto now = entry_at(path);
    if (error == ELOOP && now && S_ISLNK(now->st_mode)) return fail(not_followed(path));
    return fail(os_error_text(error));
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(info.st_mode)) return fail(not_regular(path, info.st_mode));
  if (max_bytes && static_cast<std::uintmax_t>(info.st_size) > *max_bytes) {
    return fail(too_large(path, *max_bytes));
  }
  return std::optional<OpenedFile>(
      OpenedFile{std::move(file), static_cast<std::uint64_t>(info.st_size)});
}

// Up to `room` bytes; fewer only at the end of the file. False on a read error.
bool read_up_to(int fd, char* buffer, std::size_t room, std::size_t& got) {
  got = 0;
  while (got < room) {
    const ssize_t n = ::read(fd, buffer + got, room - got);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::optional<fs::path> home_folder() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home != '/') return std::nullopt;
  return fs::path(home);
}

std::optional<fs::path> home_folder_or_user_profile() {
  if (std::getenv("HOME") != nullptr) return home_folder();
  const char* profile = std::getenv("USERPROFILE");
  if (profile == nullptr || *profile != '/') return std::nullopt;
  return fs::path(profile);
}

std::optional<fs::path> data_dir() {
  const auto home = home_folder();
  if (!home) return std::nullopt;
  return *home / "Library" / "Application Support" / "ferrovantis";
}

std::string os_error_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

bool full_flush(int fd) {
  for (;;) {
#if defined(__APPLE__)
    const int rc = fcntl(fd, F_FULLFSYNC);
#else
    const int rc = fsync(fd);
#endif
    if (rc == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool flush_folder(const fs::path& folder) {
  UniqueFd fd(open_retrying(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return false;
  for (;;) {
#if defined(__APPLE__)
    // F_FULLFSYNC also empties the drive's cache; a file system that cannot do it on a folder
    // still takes a plain fsync.
    int rc = fcntl(fd.get(), F_FULLFSYNC);
    if (rc != 0 && errno != EINTR) rc = fsync(fd.get());
#else
    const int rc = fsync(fd.get());
#endif
    if (rc == 0) return true;
    if (errno != EINTR) {
      const int error = errno;
      fd.reset();
      errno = error;
      return false;
    }
  }
}

ReadResult read_regular_file(const fs::path& path, std::size_t max_bytes) {
  auto opened = open_for_reading(path, max_bytes);
  if (!opened) return fail(std::move(opened.error()));
  if (!*opened) return std::optional<std::string>();
  const int fd = (*opened)->fd.get();

  // The size may still change while it is read: no more than one byte past the limit is taken.
  std::string text;
  text.reserve(static_cast<std::size_t>((*opened)->size));
  char buffer[8192];
  for (;;) {
    const std::size_t room = max_bytes - std::min(max_bytes, text.size()) + 1;
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, room));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > max_bytes) return fail(too_large(path, max_bytes));
  }
  return std::optional<std::string>(std::move(text));
}

Result<std::optional<FileTail>, std::string> read_regular_file_tail(const fs::path& path,
                                                                    std::size_t max_bytes) {
  auto opened = open_for_reading(path, std::nullopt);
  if (!opened) return fail(std::move(opened.error()));
  if (!*opened) return std::optional<FileTail>();
  const std::uint64_t size = (*opened)->size;
  const std::uint64_t from = size > max_bytes ? size - max_bytes : 0;
  const int fd = (*opened)->fd.get();
  if (from > 0 && ::lseek(fd, static_cast<off_t>(from), SEEK_SET) < 0) {
    return fail(os_error_text(errno));
  }
  // A file that grows meanwhile gives no more than `max_bytes`.
  FileTail tail;
  tail.whole = from == 0;
  tail.bytes.resize(static_cast<std::size_t>(size - from));
  std::size_t got = 0;
  if (!read_up_to(fd, tail.bytes.data(), tail.bytes.size(), got)) {
    return fail(os_error_text(errno));
  }
  tail.bytes.resize(got);
  return std::optional<FileTail>(std::move(tail));
}

Result<void, std::string> write_file_atomic(const fs::path& path, std::string_view bytes) {
  fs::path tmp = path;
  tmp.replace_extension("tmp");
  return replace_file_through(path, tmp, bytes);
}

fs::path damaged_file_name(const fs::path& path) {
  const std::string base = path.filename().string() + ".damaged-" + std::to_string(unix_time_now());
  fs::path aside = path.parent_path() / base;
  for (int n = 2; n < 1000 && entry_at(aside).ok(); ++n) {
    aside = path.parent_path() / (base + "-" + std::to_string(n));
  }
  return aside;
}

namespace {

// A regular file's bytes, read without following a link or waiting on a pipe; the error is an
// errno value.
Result<UniqueFd, int> open_regular(const fs::path& path) {
  UniqueFd fd(open_retrying(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(errno);
  if (!S_ISREG(info.st_mode)) return fail(EINVAL);
  return fd;
}

bool same_bytes(const fs::path& a, const fs::path& b) {
  auto first = open_regular(a);
  auto second = open_regular(b);
  if (!first || !second) return false;
  char x[8192];
  char y[8192];
  for (;;) {
    std::size_t nx = 0;
    std::size_t ny = 0;
    if (!read_up_to(first->get(), x, sizeof x, nx) || !read_up_to(second->get(), y, sizeof y, ny)) {
      return false;
    }
    if (nx != ny || std::memcmp(x, y, nx) != 0) return false;
    if (nx == 0) return true;
  }
}

// A second name given earlier to this very file: the same file through a hard link, or a copy
// of the same size and bytes. Copies do not pile up when every start keeps the same damage.
std::optional<fs::path> earlier_copy(const fs::path& path, const struct stat& target) {
  const std::string prefix = path.filename().string() + ".damaged-";
  std::error_code error;
  for (fs::directory_iterator it(path.parent_path(), error), end; !error && it != end;
       it.increment(error)) {
    if (!it->path().filename().string().starts_with(prefix)) continue;
    const auto copy = entry_at(it->path());
    if (!copy) continue;
    if (copy->st_dev == target.st_dev && copy->st_ino == target.st_ino) return it->path();
    if (S_ISREG(target.st_mode) && S_ISREG(copy->st_mode) && copy->st_size == target.st_size &&
        same_bytes(path, it->path())) {
      return it->path();
    }
  }
  return std::nullopt;
}

// An owner-only copy of a regular file's bytes at a new name, flushed to storage; nothing is left
// at the new name on failure. The error is an errno value.
Result<void, int> copy_file_bytes(const fs::path& from, const fs::path& to) {
  auto in = open_regular(from);
  if (!in) return fail(in.error());
  UniqueFd out(open_retrying(to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return fail(errno);
  int failure = 0;
  int chmod_rc = 0;
  while ((chmod_rc = ::fchmod(out.get(), 0600)) != 0 && errno == EINTR) {
  }
  if (chmod_rc != 0) failure = errno;
  char buffer[8192];
  while (failure == 0) {
    std::size_t got = 0;
    if (!read_up_to(in->get(), buffer, sizeof buffer, got) ||
        !write_all(out.get(), std::string_view(buffer, got))) {
      failure = errno;
    } else if (got == 0) {
      break;
    }
  }
  if (failure == 0 && !full_flush(out.get())) failure = errno;
  if (!out.close_checked() && failure == 0 && errno != EINTR) failure = errno;
  if (failure != 0) {
    ::unlink(to.c_str());
    return fail(failure);
  }
  return {};
}

}  // namespace

Result<fs::path, std::string> keep_damaged_copy(const fs::path& path) {
  const auto target = entry_at(path);
  if (!target) return fail(os_error_text(target.error()));
  if (const auto copy = earlier_copy(path, *target)) return *copy;
  const fs::path aside = damaged_file_name(path);
  if (::linkat(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), 0) != 0) {
    // A file system without hard links still takes a copy; anything but a regular file (a
    // folder, for one) takes neither.
    const int link_error = errno;
    if (!S_ISREG(target->st_mode)) return fail(os_error_text(link_error));
    const auto copied = copy_file_bytes(path, aside);
    if (!copied) return fail(os_error_text(copied.error()));
  }
  (void)flush_folder(path.parent_path());
  return aside;
}

Result<void, std::string> move_damaged_file_aside(const fs::path& path, const fs::path& aside) {
  if (::rename(path.c_str(), aside.c_str()) != 0) return fail(os_error_text(errno));
  (void)flush_folder(path.parent_path());
  return {};
}

Result<void, std::string> write_file_atomic_appending_tmp(const fs::path& path,
                                                          std::string_view bytes,
                                                          const BeforeReplace& before_replace) {
  fs::path tmp = path;
  tmp += ".tmp";
  return replace_file_through(path, tmp, bytes, before_replace);
}

Result<void, std::string> create_owner_only_folders(const fs::path& folder) {
  std::error_code ignored;
  if (fs::is_directory(folder, ignored)) return {};
  const fs::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder) {
    auto made = create_owner_only_folders(parent);
    if (!made) return made;
  }
  if (::mkdir(folder.c_str(), 0700) == 0) return {};
  const int error = errno;
  // Made meanwhile by someone else: as good as made here.
  if (error == EEXIST && fs::is_directory(folder, ignored)) return {};
  return fail(os_error_text(error));
}

Result<void, std::string> make_folder_owner_only(const fs::path& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return fail(os_error_text(errno));
  }
  // Anything else in its place is told by the reads and saves that meet it.
  if (!S_ISDIR(info.st_mode) || (info.st_mode & 077) == 0) return {};
  const mode_t owner_only = info.st_mode & 07700;
  while (::chmod(folder.c_str(), owner_only) != 0) {
    if (errno != EINTR) return fail(os_error_text(errno));
  }
  return {};
}

}  // namespace fv
