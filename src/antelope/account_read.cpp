// One account read over the endpoint list: failover in order, a not-found vote so that one
// endpoint alone cannot declare an account gone, and no reply from behind the chain taken for
// its current state.
#include "src/antelope/account_read.h"

#include <algorithm>
#include <chrono>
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

// Takes every value: where the parser stops, and whether the value is an object whose
// "account_name" members, as far as they go, all name the account read.
class PrefixCheck final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit PrefixCheck(std::string_view account) : account_(account) {}

  std::size_t stopped_at = 0;

  bool names_account() const { return top_is_object_ && names_ > 0 && !other_name_; }

  bool null() override { return value(nullptr); }
  bool boolean(bool) override { return value(nullptr); }
  bool number_integer(number_integer_t) override { return value(nullptr); }
  bool number_unsigned(number_unsigned_t) override { return value(nullptr); }
  bool number_float(number_float_t, const string_t&) override { return value(nullptr); }
  bool string(string_t& text) override { return value(&text); }
  bool binary(binary_t&) override { return value(nullptr); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) top_is_object_ = true;
    value(nullptr);
    ++depth_;
    return true;
  }
  bool key(string_t& member) override {
    name_next_ = depth_ == 1 && member == "account_name";
    return true;
  }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override {
    value(nullptr);
    ++depth_;
    return true;
  }
  bool end_array() override { return leave(); }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception&) override {
    stopped_at = position;
    return false;
  }

 private:
  bool value(const std::string* text) {
    if (name_next_) {
      name_next_ = false;
      if (text != nullptr && *text == account_) {
        ++names_;
      } else {
        other_name_ = true;
      }
    }
    return true;
  }
  bool leave() {
    if (depth_ > 0) --depth_;
    return true;
  }

  std::string_view account_;
  std::size_t depth_ = 0;
  std::size_t names_ = 0;
  bool top_is_object_ = false;
  bool name_next_ = false;
  bool other_name_ = false;
};

// A body cut at the cap that is the start of this account's reply, JSON as far as it goes: a
// reply too large to keep, not a broken one. Blanks, a lone string or another account's object
// prove nothing about the account. The parser must stop at the end of the text, not at a byte
// that no JSON could hold there.
bool is_cut_reply_for(std::string_view body, std::string_view account) {
  const std::string_view text = without_cut_last_char(body);
  if (!is_valid_utf8(text) || nesting_exceeds(text, kMaxJsonDepth)) return false;
  PrefixCheck check(account);
  // A whole value, then blanks; otherwise reading the end of the input counts as one more
  // character.
  const bool whole = nlohmann::json::sax_parse(text, &check);
  if (!whole && check.stopped_at <= text.size()) return false;
  return check.names_account();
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
  ReadPlan plan;
  const std::uint64_t n = endpoints.size();
  for (std::uint64_t i = 0; i < n; ++i) {
    // start % n first, so a start near the top of the range cannot overflow.
    plan.order.push_back(static_cast<std::size_t>((start % n + i) % n));
  }
  return read_account_in_order(agent, endpoints, plan, name).read;
}

AccountReadReport read_account_in_order(const HttpAgent& agent, const EndpointList& endpoints,
                                        const ReadPlan& plan, std::string_view name) {
  const nlohmann::json request = {{"account_name", std::string(name)}};
  const std::string body = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const HttpBodyCaps caps{kAccountReplyCap, kErrorBodyCap};

  AccountReadReport report;
  std::string last_message = "no endpoints configured";
  std::uint64_t votes = 0;
  const std::uint64_t n = static_cast<std::uint64_t>(std::count_if(
      plan.order.begin(), plan.order.end(), [&](std::size_t i) { return i < endpoints.size(); }));
  bool responded = false;
  std::optional<AccountTooLarge> too_large;  // the first endpoint whose reply was
  std::optional<std::string> stale;          // why the last reply behind the chain was not taken

  for (const std::size_t index : plan.order) {
    if (index >= endpoints.size()) continue;
    const std::string& endpoint = endpoints[index];
    const UptimeClock::time_point began = UptimeClock::now();
    HttpResult result = http_post_json(agent, endpoint + "/v1/chain/get_account", body, caps);
    EndpointTry& attempt = report.tries.emplace_back();
    attempt.index = index;
    attempt.took = UptimeClock::now() - began;

    if (auto* failure = std::get_if<HttpTransportError>(&result)) {
      last_message = endpoint + ": " + first_chars(failure->description, kTransportDetailChars);
      continue;
    }
    auto& response = std::get<HttpResponse>(result);
    // A body that broke off is no more an answer than a time-out.
    if (!response.body_failed) responded = true;
    if (response.status >= 400) {
      if (says_not_found(response)) {
        if (votes < std::numeric_limits<std::uint64_t>::max()) ++votes;
        attempt.outcome = EndpointOutcome::NotFound;
      }
      last_message = endpoint + ": HTTP " + std::to_string(response.status);
      continue;
    }
    if (response.body_failed) {
      last_message = endpoint + ": unreadable body";
      continue;
    }
    if (!response.body_complete) {
      // Cut at the cap: never read as the reply, even when its first part happens to parse.
      if (is_cut_reply_for(response.body, name)) {
        if (!too_large) too_large = AccountTooLarge{endpoint};
        attempt.outcome = EndpointOutcome::TooLarge;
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
    const std::optional<std::uint64_t> head = reply_head_block(reply);
    if (head && *head < plan.min_head_block) {
      // A node that fell behind answers what the account was: never the chain's current state.
      attempt.outcome = EndpointOutcome::Stale;
      stale = endpoint + ": stale reply at head block " + std::to_string(*head) +
              ", behind block " + std::to_string(plan.min_head_block) + " already read";
      continue;
    }
    attempt.outcome = EndpointOutcome::Answered;
    report.read = AccountFound{endpoint, std::move(reply)};
    return report;
  }

  if (too_large) {
    report.read = std::move(*too_large);
  } else if (stale) {
    // The account exists, as an old reply shows; what it holds now is unknown.
    report.read = AccountUnreachable{std::move(*stale), false};
  } else if (votes >= 1 && votes >= n - votes) {
    report.read = AccountNotFound{};
  } else {
    report.read = AccountUnreachable{std::move(last_message), n > 0 && !responded};
  }
  return report;
}

}  // namespace fv
