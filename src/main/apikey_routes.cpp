#include "src/main/apikey_routes.h"

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/src/secret.h"
#include "src/antelope/util.h"
#include "src/apiexpiry/expiry.h"
#include "src/apivault/folder_scan.h"
#include "src/apivault/vault_actions.h"
#include "src/main/console_text.h"

namespace fv {
namespace {

using json = nlohmann::json;

constexpr std::string_view kOk = "200 OK";
constexpr std::string_view kJson = "application/json";
constexpr std::size_t kScanDirCap = 400;

std::string text_field(const HttpRequest& request, std::string_view name, std::size_t cap) {
  return form_field(request.body.view(), name, cap).value_or(std::string());
}

std::optional<SecretString> secret_field(const HttpRequest& request, std::string_view name,
                                         std::size_t cap) {
  return form_secret(request.body.view(), name, cap);
}

}  // namespace

bool handle_vault_route(int connection, const HttpRequest& request, const ConsoleContext& context) {
  VaultRequest vault_request;
  vault_request.path = request.path;
  vault_request.slot = copy_slot(context);
  vault_request.pin = secret_field(request, "pin", kVaultPinCap);
  if (vault_request.pin && vault_request.pin->empty()) vault_request.pin.reset();
  vault_request.pass = secret_field(request, "pass", kVaultPassCap).value_or(SecretString());
  vault_request.yk = text_field(request, "yk", kVaultFlagCap);
  vault_request.confirm = text_field(request, "confirm", kVaultFlagCap);
  vault_request.label = text_field(request, "label", kVaultLabelCap);
  vault_request.provider = text_field(request, "provider", kVaultProviderCap);
  vault_request.secret = secret_field(request, "secret", kVaultSecretCap).value_or(SecretString());

  // The vault lock is released inside; the reply is written after.
  const Result<SecretString, std::string> reply = run_vault_request(process_vault(), vault_request);
  if (!reply) return write_reply(connection, kOk, json_error_body(reply.error()), kJson);
  return write_reply(connection, kOk, reply->view(), kJson);
}

bool handle_apikeys_list(int connection) {
  return write_reply(connection, kOk, expiry_list_body(today_day_number()), kJson);
}

bool handle_apikeys_add(int connection, const HttpRequest& request) {
  return write_outcome(connection,
                       add_expiry_entry(text_field(request, "label", kExpiryLabelCap),
                                        text_field(request, "provider", kExpiryProviderCap),
                                        text_field(request, "expires", kExpiryDateCap)));
}

bool handle_apikeys_remove(int connection, const HttpRequest& request) {
  return write_outcome(connection,
                       remove_expiry_entry(text_field(request, "label", kExpiryLabelCap)));
}

bool handle_apikeys_scan(int connection, const HttpRequest& request) {
  const std::string dir(trim_white_space(text_field(request, "dir", kScanDirCap)));
  const auto root = resolve_scan_root(dir);
  if (!root) return write_reply(connection, kOk, json_error_body(root.error()), kJson);
  const auto scanned = scan_folder(*root);
  if (!scanned) return write_reply(connection, kOk, json_error_body(scanned.error()), kJson);
  const ScanResult& result = *scanned;
  json hits = json::array();
  for (const ScanHit& hit : result.hits) {
    hits.push_back({{"line", hit.finding.line},
                    {"path", utf8_lossy(hit.path.string())},
                    {"provider", hit.finding.provider},
                    {"redacted", hit.finding.preview}});
  }
  const json body = {{"dir", utf8_lossy(root->string())}, {"files_scanned", result.files_scanned},
                     {"hits", std::move(hits)},           {"ok", true},
                     {"skipped", result.skipped},         {"truncated", result.truncated}};
  return write_reply(connection, kOk, body.dump(-1, ' ', false, json::error_handler_t::replace),
                     kJson);
}

}  // namespace fv
