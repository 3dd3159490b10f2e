// The update check: the maker's manifest compared with this build's version.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/src/result.h"
#include "src/antelope/http_agent.h"
#include "src/base/clock.h"

namespace fv {

inline constexpr std::string_view kProgramVersion = "0.1.4";
inline constexpr std::size_t kManifestBodyLimit = 2 * 1024 * 1024;

// 1 to 4 unsigned parts; a leading "v" and a "+…" or "-…" suffix are ignored.
std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text);
// True when `candidate` is greater than `current`, the shorter padded with zero parts.
bool version_is_newer(const std::vector<std::uint64_t>& candidate,
                      const std::vector<std::uint64_t>& current);

HttpAgent build_update_agent();
// The parsed JSON of the reply body, or a message.
Result<nlohmann::json, std::string> fetch_json(const HttpAgent& agent, const std::string& url);

using ManifestFetcher = std::function<Result<nlohmann::json, std::string>()>;

// The body of GET /update. `top_data_dir` is the data folder without its network subfolder;
// the manifest is fetched only when no "no-update-check" marker is there.
std::string update_reply(const std::optional<std::filesystem::path>& top_data_dir,
                         const ManifestFetcher& fetch_manifest, std::string_view page_prefix);

// How long an answer of the update check is given again before the manifest is fetched anew.
inline constexpr std::chrono::hours kUpdateAnswerKept{1};
inline constexpr std::chrono::minutes kFailedUpdateAnswerKept{5};

// update_reply that gives the last check's answer again while it is fresh: a request that needs
// no token must not make the console fetch, and wait up to a fetch's time-out, every time. One
// fetch runs at a time; a caller that comes meanwhile waits for its answer.
class UpdateCheck {
 public:
  using Clock = ElapsedClock;  // an answer ages while the computer sleeps too

  std::string reply(const std::optional<std::filesystem::path>& top_data_dir,
                    const ManifestFetcher& fetch_manifest, std::string_view page_prefix,
                    Clock::time_point now);

 private:
  std::mutex mutex_;  // held through a fetch
  std::optional<std::string> answer_;
  Clock::time_point fresh_until_{};
};

}  // namespace fv
