// The chain RPC endpoints of the running network.
#include <curl/curl.h>

#include <cstdlib>
#include <optional>

#include "src/antelope/account_read.h"
#include "src/antelope/curl_ptr.h"
#include "src/base/text.h"
#include "src/base/utf8.h"

namespace fv {
namespace {

// Public XPR Network RPC services, tried in this order.
constexpr const char* kMainnetEndpoints[] = {
    "https://rpc.api.mainnet.metalx.com",
    "https://api.protonnz.com",
    "https://proton-api.alvosec.com",
};
constexpr const char* kTestnetEndpoints[] = {
    "https://protontestnet.greymass.com",
    "https://testnet.protonchain.com",
};

constexpr std::string_view kHttpsPrefix = "https://";
constexpr std::string_view kLoopbackPrefixes[] = {"http://127.0.0.1", "http://localhost"};

// A plain-HTTP entry must really name the loopback host: "http://localhost.example.com" or
// "http://127.0.0.1:80@example.com" pass the prefix test but would send the request elsewhere
// without TLS.
bool names_loopback_host(const std::string& url) {
  const CurlUrlPtr parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return false;
  }
  char* host_text = nullptr;
  const CURLUcode got = curl_url_get(parsed.get(), CURLUPART_HOST, &host_text, 0);
  const CurlTextPtr host(host_text);
  if (got != CURLUE_OK || host == nullptr) return false;
  const std::string_view h(host.get());
  return h == "127.0.0.1" || h == "localhost";
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         equal_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

// Whether curl can read the entry as a URL at all.
bool parses_as_url(const std::string& url) {
  const CurlUrlPtr parsed(curl_url());
  return parsed && curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
}

// None when the entry is used.
std::optional<EndpointRefusal> refusal_of(const std::string& piece) {
  // The order of these tests matters, since each relies on the earlier ones having returned. An
  // https entry is accepted on its prefix alone and is not parsed here.
  if (piece.starts_with(kHttpsPrefix)) return std::nullopt;
  for (std::string_view prefix : kLoopbackPrefixes) {
    if (piece.starts_with(prefix)) {
      if (names_loopback_host(piece)) return std::nullopt;
      return parses_as_url(piece) ? EndpointRefusal::PlainHttp : EndpointRefusal::Malformed;
    }
  }
  if (piece.starts_with("http://")) return EndpointRefusal::PlainHttp;
  if (piece.find("://") != std::string::npos) return EndpointRefusal::OtherScheme;
  if (starts_with_ignoring_case(piece, "http:") || starts_with_ignoring_case(piece, "https:")) {
    return EndpointRefusal::Malformed;
  }
  return EndpointRefusal::NoScheme;
}

}  // namespace

// Any value other than Testnet selects the mainnet list.
EndpointList builtin_rpc_endpoints(Network network) {
  if (network == Network::Testnet) {
    return EndpointList(std::begin(kTestnetEndpoints), std::end(kTestnetEndpoints));
  }
  return EndpointList(std::begin(kMainnetEndpoints), std::end(kMainnetEndpoints));
}

// Only an absent or blank value selects the built-in list. A value whose entries are all refused
// leaves the endpoints empty, with the reasons in `refused`, rather than falling back. Accepted
// entries keep their order and their duplicates.
RpcEndpointSetting check_rpc_endpoints(std::optional<std::string_view> value, Network network) {
  RpcEndpointSetting setting;
  if (!value || trim_white_space(*value).empty()) {
    setting.endpoints = builtin_rpc_endpoints(network);
    return setting;
  }
  std::string_view rest = *value;
  while (true) {
    const std::size_t comma = rest.find(',');
    // Without a further comma the count is npos, so the piece is all the remaining text.
    std::string_view piece = trim_white_space(rest.substr(0, comma));
    while (piece.ends_with('/')) piece.remove_suffix(1);
    std::string entry(piece);
    if (const auto why = refusal_of(entry)) {
      // An empty piece between two commas is no entry.
      if (!entry.empty()) setting.refused.push_back(RefusedEndpoint{std::move(entry), *why});
    } else {
      setting.endpoints.push_back(std::move(entry));
    }
    // Tested after the piece is handled, so the last entry is not lost. A trailing comma just
    // yields one more empty piece.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return setting;
}

EndpointList parse_rpc_endpoints(std::optional<std::string_view> value, Network network) {
  return check_rpc_endpoints(value, network).endpoints;
}

// Text that is not valid UTF-8 is not split at all: the built-in endpoints are used and
// `unreadable` records that the setting was ignored.
RpcEndpointSetting rpc_endpoint_setting(Network network) {
  const char* value = std::getenv("FERROVANTIS_RPC");
  if (value != nullptr && !is_valid_utf8(value)) {
    RpcEndpointSetting setting = check_rpc_endpoints(std::nullopt, network);
    setting.unreadable = true;
    return setting;
  }
  return check_rpc_endpoints(
      value == nullptr ? std::nullopt : std::optional<std::string_view>(value), network);
}

EndpointList resolve_rpc_endpoints(Network network) {
  return rpc_endpoint_setting(network).endpoints;
}

}  // namespace fv
