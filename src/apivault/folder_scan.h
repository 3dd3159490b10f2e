// Walks a folder tree for key-looking text, within fixed limits of depth, files, hits and size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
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
};

// The folder a scan request names: "~" and "~/…" inside the home folder, empty for the home
// folder itself, anything else as it stands. Refused when it is no existing folder.
Result<std::filesystem::path, std::string> resolve_scan_root(std::string_view dir);

ScanResult scan_folder(const std::filesystem::path& root);

}  // namespace fv
