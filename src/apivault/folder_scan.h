// Walks a folder tree for key-looking text, within fixed limits of depth, files, hits and size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/result.h"
#include "src/apivault/key_detector.h"

namespace fv {

inline constexpr std::size_t kScanMaxDepth = 16;
inline constexpr std::uint64_t kScanMaxFiles = 50000;
inline constexpr std::size_t kScanMaxHits = 500;
inline constexpr std::uintmax_t kScanMaxFileBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kScanBinaryProbeBytes = 8192;

struct ScanHit {
  std::filesystem::path path;
  KeyFinding finding;
};

struct ScanResult {
  std::uint64_t files_scanned = 0;
  std::vector<ScanHit> hits;
  bool truncated = false;
  // Folders and files the walk would have read but could not (no permission, a read error, or
  // changed into something else after they were listed), so that the operator is never told
  // that a folder is clean when part of it was not read.
  std::uint64_t skipped = 0;
};

// Called with an entry's full path after the entry was listed and before it is opened. Tests
// change the entry there to stage what another process could do at that moment.
using ScanEntryHook = std::function<void(const std::filesystem::path&)>;

// The folder a scan request names: "~" and "~/…" inside the home folder (USERPROFILE when HOME
// is not set), empty for the home folder itself, anything else as it stands. Refused when it
// holds a NUL byte or is no existing folder.
Result<std::filesystem::path, std::string> resolve_scan_root(std::string_view dir);

// Every folder and file below the root is opened relative to its opened parent, one name at a
// time, without following a link and without waiting on a FIFO. Refused with the system's
// reason when the root itself cannot be opened.
Result<ScanResult, std::string> scan_folder(const std::filesystem::path& root,
                                            const ScanEntryHook& before_open = {});

}  // namespace fv
