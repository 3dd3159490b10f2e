// One account read over the endpoint list: failover in order from a start offset, and a
// not-found vote so that one endpoint alone cannot declare an account gone.
#include "src/antelope/account_read.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "src/base/text.h"
#include "src/base/utf8.h"

namespace fv {
namespace {

constexpr std::size_t kErrorBodyCap = 16 * 1024;
constexpr std::size_t kTransportDetailChars = 90;

constexpr std::string_view kNotFoundMarkers[] = {"unknown key", "does not exist",
                                                 "account_query_exception"};

bool nesting_exceeds(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// Takes every value: only where the parser stops matters.
class PrefixCheck final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::size_t stopped_at = 0;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception&) override {
    stopped_at = position;
    return false;
  }
};

// A body cut at the cap that is JSON as far as it goes: the start of a reply too large to keep,
// not a broken one. The parser must stop at the end of the text, not at a byte that no JSON
// could hold there.
bool is_cut_json(std::string_view body) {
  const std::string_view text = without_cut_last_char(body);
  if (!is_valid_utf8(text) || nesting_exceeds(text, kMaxJsonDepth)) return false;
  PrefixCheck check;
  if (nlohmann::json::sax_parse(text, &check)) return true;  // a whole value, then blanks
  // Reading the end of the input counts as one more character.
  return check.stopped_at > text.size();
}

bool says_not_found(const HttpResponse& response) {
  if (response.body_failed || !is_valid_utf8(response.body)) return false;
  const std::string lower = ascii_lower(response.body);
  return std::any_of(
      std::begin(kNotFoundMarkers), std::end(kNotFoundMarkers),
      [&](std::string_view marker) { return lower.find(marker) != std::string::npos; });
}

}  // namespace

HttpAgent build_chain_agent() {
  return HttpAgent{6000, 12000};
}

AccountRead read_account(const HttpAgent& agent, const EndpointList& endpoints, std::uint64_t start,
                         std::string_view name) {
  const nlohmann::json request = {{"account_name", std::string(name)}};
  const std::string body = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const HttpBodyCaps caps{kAccountReplyCap, kErrorBodyCap};

  std::string last_message = "no endpoints configured";
  std::uint64_t votes = 0;
  const std::uint64_t n = endpoints.size();
  bool responded = false;
  std::optional<std::string> too_large;  // the first endpoint whose reply was

  for (std::uint64_t i = 0; i < n; ++i) {
    // start % n first, so a start near the top of the range cannot overflow.
    const std::string& endpoint = endpoints[(start % n + i) % n];
    HttpResult result = http_post_json(agent, endpoint + "/v1/chain/get_account", body, caps);

    if (auto* failure = std::get_if<HttpTransportError>(&result)) {
      last_message = endpoint + ": " + first_chars(failure->description, kTransportDetailChars);
      continue;
    }
    auto& response = std::get<HttpResponse>(result);
    // A body that broke off is no more an answer than a time-out.
    if (!response.body_failed) responded = true;
    if (response.status >= 400) {
      if (says_not_found(response) && votes < std::numeric_limits<std::uint64_t>::max()) ++votes;
      last_message = endpoint + ": HTTP " + std::to_string(response.status);
      continue;
    }
    if (response.body_failed) {
      last_message = endpoint + ": unreadable body";
      continue;
    }
    if (!response.body_complete) {
      // Cut at the cap: never read as the reply, even when its first part happens to parse.
      if (is_cut_json(response.body)) {
        if (!too_large) too_large = endpoint;
        last_message = endpoint + ": " + std::string(kReplyTooLarge);
      } else {
        last_message =
            endpoint + (is_valid_utf8(without_cut_last_char(response.body)) ? ": malformed JSON"
                                                                            : ": unreadable body");
      }
      continue;
    }
    if (!is_valid_utf8(response.body)) {
      last_message = endpoint + ": unreadable body";
      continue;
    }
    if (nesting_exceeds(response.body, kMaxJsonDepth)) {
      last_message = endpoint + ": malformed JSON";
      continue;
    }
    nlohmann::json reply = nlohmann::json::parse(response.body, nullptr, false);
    if (reply.is_discarded()) {
      last_message = endpoint + ": malformed JSON";
      continue;
    }
    return AccountFound{endpoint, std::move(reply)};
  }

  if (too_large) return AccountTooLarge{std::move(*too_large)};
  if (votes >= 1 && votes >= n - votes) return AccountNotFound{};
  return AccountUnreachable{std::move(last_message), n > 0 && !responded};
}

}  // namespace fv
