/*
 * Decides whether a newer release is on offer and answers with a JSON text. UpdateCheck::reply
 * puts a mutex and a kept answer in front of update_reply, which gets the manifest from the
 * caller's callback and compares its version with kProgramVersion. A failed fetch, a malformed
 * manifest and an up-to-date program give the same "not available" text, so the text alone does
 * not tell them apart. build_update_agent and fetch_json supply the HTTP side that such a callback
 * can use.
 */
#include "src/main/update_check.h"

#include <sys/stat.h>

#include "src/antelope/json_members.h"
#include "src/base/decimal.h"
#include "src/base/utf8.h"
#include "src/main/console_text.h"

namespace fv {
namespace {

std::string not_available() {
  return "{\"available\":false,\"current\":\"" + std::string(kProgramVersion) + "\"}";
}

bool marker_present(const std::optional<std::filesystem::path>& top_data_dir) {
  if (!top_data_dir) return false;
  struct stat info {};
  // Whatever exists under this name counts, a directory included. When stat fails for another
  // reason, such as a folder that cannot be searched, the marker reads as absent.
  return ::stat((*top_data_dir / "no-update-check").c_str(), &info) == 0;
}

}  // namespace

std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text) {
  std::string_view rest = trim_white_space(text);
  while (!rest.empty() && rest.front() == 'v') rest.remove_prefix(1);
  // Without a suffix the search gives npos and the whole text stays. "v1.2.3-rc1" becomes "1.2.3",
  // so a pre-release compares equal to its release.
  rest = rest.substr(0, rest.find_first_of("+-"));

  std::vector<std::uint64_t> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = rest.find('.', start);
    const std::string_view piece =
        rest.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // The empty-piece test rejects "", "1..2" and "1.2."; the size test comes before the push, so
    // a fifth part fails the parse instead of being dropped.
    if (piece.empty() || parts.size() == 4) return std::nullopt;
    const auto value = parse_u64(piece);
    if (!value.ok()) return std::nullopt;
    parts.push_back(*value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool version_is_newer(const std::vector<std::uint64_t>& candidate,
                      const std::vector<std::uint64_t>& current) {
  const std::size_t length = std::max(candidate.size(), current.size());
  for (std::size_t i = 0; i < length; ++i) {
    // Parts compare as numbers, so 0.1.10 is newer than 0.1.4, and 1.2 equals 1.2.0.
    const std::uint64_t a = i < candidate.size() ? candidate[i] : 0;
    const std::uint64_t b = i < current.size() ? current[i] : 0;
    if (a != b) return a > b;
  }
  return false;
}

HttpAgent build_update_agent() {
  HttpAgent agent;
  agent.connect_timeout_ms = 6000;
  agent.total_timeout_ms = 15000;
  return agent;
}

Result<nlohmann::json, std::string> fetch_json(const HttpAgent& agent, const std::string& url) {
  HttpBodyCaps caps;
  caps.success_body = kManifestBodyLimit;
  const HttpResult result = http_get(agent, url, caps);
  if (std::holds_alternative<HttpTransportError>(result)) return fail(std::string("no connection"));
  const auto& response = std::get<HttpResponse>(result);
  if (response.status >= 400) {
    return fail("the network answered " + std::to_string(response.status));
  }
  if (utf8_lossy(response.body) != response.body) {
    return fail(std::string("response is not valid UTF-8"));
  }
  // A body cut at the limit is never taken for the whole manifest.
  if (!response.body_complete) return fail(std::string("unreadable response"));
  // The last argument turns exceptions off: a syntax error comes back as a discarded value, tested
  // next.
  auto parsed = nlohmann::json::parse(response.body, nullptr, false);
  if (parsed.is_discarded()) return fail(std::string("unreadable response"));
  return parsed;
}

std::string update_reply(const std::optional<std::filesystem::path>& top_data_dir,
                         const ManifestFetcher& fetch_manifest, std::string_view page_prefix) {
  if (marker_present(top_data_dir)) return not_available();
  const auto manifest = fetch_manifest();
  if (!manifest) return not_available();

  // Both stay empty when the manifest has another shape; parse_version then rejects the empty
  // version, which leads to the "not available" answer.
  std::string version, page;
  if (manifest->is_object()) {
    const auto member = manifest->find("ferrovantis");
    if (member != manifest->end() && member->is_object()) {
      version = json_str_or_empty(*member, "version");
      page = json_str_or_empty(*member, "page");
    }
  }
  const bool page_acceptable = page.starts_with(page_prefix);
  const auto offered = parse_version(version);
  const auto current = parse_version(kProgramVersion);
  if (!offered || !current) return not_available();
  if (!version_is_newer(*offered, *current) || !page_acceptable) return not_available();

  nlohmann::json reply = nlohmann::json::object();
  reply["available"] = true;
  reply["current"] = kProgramVersion;
  reply["page"] = page;
  reply["version"] = version;
  // The replace handler substitutes U+FFFD for invalid UTF-8, where the default one would throw.
  return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string UpdateCheck::reply(const std::optional<std::filesystem::path>& top_data_dir,
                               const ManifestFetcher& fetch_manifest, std::string_view page_prefix,
                               Clock::time_point now) {
  // The marker turns the check off at once, whatever was fetched before it was made.
  if (marker_present(top_data_dir)) return not_available();
  const std::lock_guard<std::mutex> hold(mutex_);
  // While fresh, the kept answer is returned whatever fetch_manifest and page_prefix this call
  // brings, so the callers of one instance should pass equivalent ones.
  if (answer_ && now < fresh_until_) return *answer_;
  bool fetched = false;
  // Notes whether the fetch itself worked, which the answer's text does not show. The flag also
  // stays false when update_reply finds a marker made since the test above and never fetches.
  const ManifestFetcher noting = [&] {
    auto manifest = fetch_manifest();
    fetched = manifest.ok();
    return manifest;
  };
  answer_ = update_reply(top_data_dir, noting, page_prefix);
  // A failed fetch is tried again sooner: it may be a passing outage.
  fresh_until_ =
      now + (fetched ? std::chrono::duration_cast<Clock::duration>(kUpdateAnswerKept)
                     : std::chrono::duration_cast<Clock::duration>(kFailedUpdateAnswerKept));
  return *answer_;
}

}  // namespace fv
