#include "src/main/apikey_routes.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "core/src/secret.h"
#include "src/apiexpiry/expiry.h"
#include "src/apivault/folder_scan.h"
#include "src/apivault/vault_actions.h"
#include "src/base/utf8.h"
#include "src/guard/shared_guard.h"
#include "src/main/console_text.h"

namespace fv {
namespace {

using json = nlohmann::json;

constexpr std::string_view kOk = "200 OK";
constexpr std::string_view kJson = "application/json";
// Flags and confirmations: far longer than any value they accept.
constexpr std::size_t kVaultFlagCap = 32;
// A folder to scan, once trimmed.
constexpr std::size_t kScanDirMaxChars = 400;

// The fields of one request as they are read: the first one over its limit ends the reading
// with its message, so nothing cut is ever used.
struct FormFields {
  std::string_view body;
  std::optional<std::string> refused;
};

// The field's value, empty when it is missing or refused.
std::string text_field(FormFields& form, std::string_view name, std::size_t limit) {
  if (form.refused) return {};
  auto value = form_text(form.body, name, limit);
  if (!value) {
    form.refused = std::move(value.error());
    return {};
  }
  return value->value_or(std::string());
}

// The field's value; none when it is missing or refused.
std::optional<SecretString> secret_field(FormFields& form, std::string_view name,
                                         std::size_t limit) {
  if (form.refused) return std::nullopt;
  auto value = form_secret(form.body, name, limit);
  if (!value) {
    form.refused = std::move(value.error());
    return std::nullopt;
  }
  return std::move(*value);
}

constexpr std::string_view kCreateFields[] = {"pass", "yk"};
constexpr std::string_view kUnlockFields[] = {"pass"};
constexpr std::string_view kDeleteFields[] = {"confirm"};
constexpr std::string_view kAddFields[] = {"label", "provider", "secret"};
constexpr std::string_view kLabelField[] = {"label"};

// The fields each vault action reads besides "pin", which every one reads.
constexpr std::pair<std::string_view, std::span<const std::string_view>> kVaultFields[] = {
    {"/apivault/create", kCreateFields}, {"/apivault/unlock", kUnlockFields},
    {"/apivault/delete", kDeleteFields}, {"/apivault/add", kAddFields},
    {"/apivault/remove", kLabelField},   {"/apivault/copy", kLabelField},
};

// Which vault actions read which fields; "pin" is read by every one.
bool vault_action_reads(std::string_view path, std::string_view field) {
  const std::span<const std::string_view> names = vault_action_fields(path);
  return std::find(names.begin(), names.end(), field) != names.end();
}

// A damaged list kept aside is told in the feed as well, whatever became of the change; the guard
// lock is taken only after the list's own lock was let go.
bool write_expiry_change(int connection, const ConsoleContext& context,
                         const ExpiryChange& change) {
  if (change.kept_aside) {
    if (auto lock = context.shared->lock()) post_expiry_kept_aside(*lock, change);
  }
  if (!change.outcome) return write_json_error(connection, change.outcome.error());
  return write_reply(connection, kOk, expiry_change_body(change), kJson);
}

}  // namespace

std::span<const std::string_view> vault_action_fields(std::string_view path) {
  for (const auto& [action, names] : kVaultFields) {
    if (action == path) return names;
  }
  return {};
}

bool handle_vault_route(int connection, const HttpRequest& request, const ConsoleContext& context) {
  VaultRequest vault_request;
  vault_request.path = request.path;
  vault_request.slot = copy_slot(context);
  FormFields form{request.body.view(), {}};
  const auto reads = [&](std::string_view field) {
    return vault_action_reads(request.path, field);
  };
  // The vault's rules (and the YubiKey's, for the PIN) judge the values and give the messages.
  vault_request.pin = secret_field(form, "pin", kFormFieldMaxChars);
  if (vault_request.pin && vault_request.pin->empty()) vault_request.pin.reset();
  if (reads("pass"))
    vault_request.pass = secret_field(form, "pass", kFormFieldMaxChars).value_or(SecretString());
  if (reads("yk")) vault_request.yk = text_field(form, "yk", kVaultFlagCap);
  if (reads("confirm")) vault_request.confirm = text_field(form, "confirm", kVaultFlagCap);
  if (reads("label")) vault_request.label = text_field(form, "label", kFormFieldMaxChars);
  if (reads("provider")) vault_request.provider = text_field(form, "provider", kFormFieldMaxChars);
  if (reads("secret")) {
    vault_request.secret =
        secret_field(form, "secret", kFormFieldMaxChars).value_or(SecretString());
  }
  if (form.refused) return write_json_error(connection, *form.refused);

  // The vault lock is released inside; the reply is written after.
  const Result<SecretString, std::string> reply = run_vault_request(process_vault(), vault_request);
  if (!reply) return write_json_error(connection, reply.error());
  return write_reply(connection, kOk, reply->view(), kJson);
}

bool handle_apikeys_list(int connection) {
  return write_reply(connection, kOk, expiry_list_body(today_day_number()), kJson);
}

// The tracker's rules trim the values and judge them.
bool handle_apikeys_add(int connection, const HttpRequest& request, const ConsoleContext& context) {
  FormFields form{request.body.view(), {}};
  const std::string label = text_field(form, "label", kFormFieldMaxChars);
  const std::string provider = text_field(form, "provider", kFormFieldMaxChars);
  const std::string expires = text_field(form, "expires", kFormFieldMaxChars);
  if (form.refused) return write_json_error(connection, *form.refused);
  return write_expiry_change(connection, context, add_expiry_entry(label, provider, expires));
}

bool handle_apikeys_remove(int connection, const HttpRequest& request,
                           const ConsoleContext& context) {
  FormFields form{request.body.view(), {}};
  const std::string label = text_field(form, "label", kFormFieldMaxChars);
  if (form.refused) return write_json_error(connection, *form.refused);
  return write_expiry_change(connection, context, remove_expiry_entry(label));
}

bool handle_apikeys_scan(int connection, const HttpRequest& request) {
  FormFields form{request.body.view(), {}};
  const std::string dir(trim_white_space(text_field(form, "dir", kFormFieldMaxChars)));
  if (form.refused) return write_json_error(connection, *form.refused);
  if (utf8_char_count(dir) > kScanDirMaxChars) {
    return write_json_error(connection, form_field_too_long("dir", kScanDirMaxChars));
  }
  const auto root = resolve_scan_root(dir);
  if (!root) return write_json_error(connection, root.error());
  const auto scanned = scan_folder(*root);
  if (!scanned) return write_json_error(connection, scanned.error());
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
