// Reading and replacing the program's own files, and the flushes that make a replacement last.
// Every file the program loads goes through read_regular_file (or read_regular_file_tail, for
// the end of a long one), and every file it replaces through write_file_atomic.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/result.h"

namespace fv {

// The home folder: HOME when it is an absolute path. An unset, empty or relative HOME is no home
// folder, so that nothing of the operator's ever lands in whatever folder the program was started
// from.
std::optional<std::filesystem::path> home_folder();

// home_folder(), or USERPROFILE by the same rule when HOME is not set at all (never when HOME is
// set but unusable).
std::optional<std::filesystem::path> home_folder_or_user_profile();

// The home folder joined with Library/Application Support/ferrovantis; none without a home folder.
// Does not create it.
std::optional<std::filesystem::path> data_dir();

// The operating system's text for an errno value.
std::string os_error_text(int error);

// Flushes a file's data to the storage device itself: F_FULLFSYNC on macOS (which also empties
// the drive's cache), fsync elsewhere. Retries while interrupted; false on failure.
bool full_flush(int fd);

// Flushes a folder's entries to storage, so that a file just renamed into it keeps its new name
// after a power loss. False on failure, with errno set.
bool flush_folder(const std::filesystem::path& folder);

// The whole file; none when it does not exist. Only a regular file of at most `max_bytes` bytes
// is read: a symbolic link in the last place of the path is not followed, and a pipe, socket or
// device, or a larger file, is refused with a message naming the file, before any of it is
// read. Nothing here ever waits for another program (a pipe with no writer included). A folder
// and any other failure give the system's reason.
Result<std::optional<std::string>, std::string> read_regular_file(const std::filesystem::path& path,
                                                                  std::size_t max_bytes);

// The end of a file that may be long: its last `max_bytes` bytes, or all of it when it is
// shorter (`whole`). None when it does not exist. Read under the same rules as
// read_regular_file: only a regular file, a symbolic link in the last place of the path is not
// followed, and nothing waits for another program.
struct FileTail {
  std::string bytes;
  bool whole = true;  // the bytes start at the beginning of the file
};
Result<std::optional<FileTail>, std::string> read_regular_file_tail(
    const std::filesystem::path& path, std::size_t max_bytes);

// The start of write_file_atomic's error when the file was replaced but its folder could not be
// flushed: the new file is in place, but may not have reached the disk.
inline constexpr std::string_view kWrittenNotFlushed =
    "written, but may not have reached the disk: ";

// Replaces a file through a sibling temporary file (the name with its extension replaced by
// "tmp": accounts.tmp) that is made owner-only and flushed to storage before it is renamed over
// the target; then the folder is flushed so the new name lasts. The temporary file is always
// one this call has just made: whatever stood at its name before (a leftover, a planted link) is
// removed first, never written through. On failure before the rename the target is untouched
// and the temporary file is removed. The error is the system's reason (after kWrittenNotFlushed
// when only the folder flush failed).
Result<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                            std::string_view bytes);

// A free name beside a damaged file: "<name>.damaged-<unix seconds>", with "-2", "-3"… after it
// when that name is taken.
std::filesystem::path damaged_file_name(const std::filesystem::path& path);

// Gives a file that could not be read whole a second name beside it and leaves it where it is,
// so that it stays until a save replaces it: a crash at any moment leaves either the damaged file
// or its replacement. A second name given earlier to the very same file (the same file through a
// hard link, or a copy of the same bytes) is named again. Otherwise a hard link at its
// damaged_file_name, or, where the file system makes none, an owner-only copy of its bytes,
// flushed to storage; then the folder is flushed. The second name, or the system's reason when
// there is none (a folder, for one, can be neither linked nor copied).
Result<std::filesystem::path, std::string> keep_damaged_copy(const std::filesystem::path& path);

// For what keep_damaged_copy cannot keep: moves what stands at the path, as it stands, to `aside`
// (its damaged_file_name), and flushes the folder. Nothing then stands at the path until a save
// puts a file there; whoever calls this has told why before.
Result<void, std::string> move_damaged_file_aside(const std::filesystem::path& path,
                                                  const std::filesystem::path& aside);

// Asked once the temporary file is written and flushed, immediately before it is renamed over
// the target, so that only the rename itself lies between the answer and the replacement: an
// error keeps the target as it stands (the temporary file is removed) and is returned unchanged.
using BeforeReplace = std::function<Result<void, std::string>()>;

// write_file_atomic through the whole name followed by ".tmp" (apikey-vault.fvv.tmp), asking
// `before_replace` (when given) whether the target may still be replaced.
Result<void, std::string> write_file_atomic_appending_tmp(const std::filesystem::path& path,
                                                          std::string_view bytes,
                                                          const BeforeReplace& before_replace = {});

// Makes the folder and every missing folder above it with mode 0700, so that no other user can
// list what they hold; folders already there are left as they are. The system's reason on
// failure.
Result<void, std::string> create_owner_only_folders(const std::filesystem::path& folder);

// Takes group and other access off a folder that exists (older versions made theirs open to
// every user); nothing else of its mode changes. No folder at the path is no failure.
Result<void, std::string> make_folder_owner_only(const std::filesystem::path& folder);

}  // namespace fv
