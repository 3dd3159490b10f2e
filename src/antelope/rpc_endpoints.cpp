// The chain RPC endpoints of the running network.
#include <curl/curl.h>

#include <cstdlib>
#include <memory>

#include "src/antelope/account_read.h"
#include "src/antelope/curl_ptr.h"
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

bool is_usable_endpoint(const std::string& piece) {
  if (piece.starts_with(kHttpsPrefix)) return true;
  for (std::string_view prefix : kLoopbackPrefixes) {
    if (piece.starts_with(prefix)) return names_loopback_host(piece);
  }
  return false;
}

}  // namespace

EndpointList builtin_rpc_endpoints(Network network) {
  if (network == Network::Testnet) {
    return EndpointList(std::begin(kTestnetEndpoints), std::end(kTestnetEndpoints));
  }
  return EndpointList(std::begin(kMainnetEndpoints), std::end(kMainnetEndpoints));
}

EndpointList parse_rpc_endpoints(std::optional<std::string_view> value, Network network) {
  if (!value || trim_white_space(*value).empty()) return builtin_rpc_endpoints(network);
  EndpointList endpoints;
  std::string_view rest = *value;
  while (true) {
    const std::size_t comma = rest.find(',');
    std::string_view piece = trim_white_space(rest.substr(0, comma));
    while (piece.ends_with('/')) piece.remove_suffix(1);
    std::string entry(piece);
    if (is_usable_endpoint(entry)) endpoints.push_back(std::move(entry));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return endpoints;
}

EndpointList resolve_rpc_endpoints(Network network) {
  const char* value = std::getenv("FERROVANTIS_RPC");
  if (value == nullptr || !is_valid_utf8(value)) return parse_rpc_endpoints(std::nullopt, network);
  return parse_rpc_endpoints(std::string_view(value), network);
}

}  // namespace fv
