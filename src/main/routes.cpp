#include "src/main/routes.h"

#ifndef FV_UPDATE_MANIFEST_URL
#error "FV_UPDATE_MANIFEST_URL and FV_UPDATE_PAGE_PREFIX must be set by the build"
#endif

#include <string>
#include <string_view>

#include "src/guard/shared_guard.h"
#include "src/guardfiles/guard_files.h"
#include "src/main/apikey_routes.h"
#include "src/main/console_text.h"
#include "src/main/guard_routes.h"
#include "src/main/login_item.h"
#include "src/main/rotation_routes.h"
#include "src/main/update_check.h"
#include "src/main/yubikey_routes.h"

namespace fv {
namespace {

constexpr std::string_view kOk = "200 OK";
constexpr std::string_view kJson = "application/json";
constexpr std::string_view kHtml = "text/html; charset=utf-8";

using GuardRoute = Result<void, std::string> (*)(GuardState& state, const std::string& account,
                                                 const HttpRequest& request);

struct GuardRouteEntry {
  std::string_view path;
  GuardRoute run;
};

// The routes that work on the guard state under its lock, tried in this order.
const GuardRouteEntry kGuardRoutes[] = {
    {"/accounts/add", [](GuardState& state, const std::string& account,
                         const HttpRequest&) { return add_guarded_account(state, account); }},
    {"/accounts/remove", [](GuardState& state, const std::string& account,
                            const HttpRequest&) { return remove_guarded_account(state, account); }},
    {"/accept", [](GuardState& state, const std::string& account,
                   const HttpRequest&) { return accept_current_authority(state, account); }},
    {"/drill", [](GuardState& state, const std::string& account,
                  const HttpRequest&) { return run_takeover_drill(state, account); }},
    {"/check", [](GuardState& state, const std::string&,
                  const HttpRequest&) { return request_immediate_check(state); }},
    {"/settings", post_rotation_settings},
};

bool get_state(int connection, const ConsoleContext& context) {
  std::string body;
  {
    auto lock = context.shared->lock();
    if (!lock) {
      return write_reply(connection, kOk, "{\"error\":\"state unavailable\"}", kJson);
    }
    body = state_report_json(lock->state(), context.pq_hybrid, autostart_enabled());
  }
  return write_reply(connection, kOk, body, kJson);
}

bool get_update(int connection) {
  const ManifestFetcher fetch = [] {
    return fetch_json(build_update_agent(), FV_UPDATE_MANIFEST_URL);
  };
  return write_reply(connection, kOk, update_reply(data_dir(), fetch, FV_UPDATE_PAGE_PREFIX),
                     kJson);
}

// Takes the guard lock only briefly, never while the file is written or removed.
bool post_autostart(int connection, const HttpRequest& request, const ConsoleContext& context) {
  const bool on = form_field(request.body.view(), "on", 32) == std::optional<std::string>("1");
  bool testnet = false;
  if (auto lock = context.shared->lock()) testnet = lock->state().testnet;

  const Result<void, std::string> changed = change_autostart(on, testnet);
  if (auto lock = context.shared->lock()) {
    if (!changed) {
      append_feed_event(lock->state(), kFeedErr, changed.error());
    } else {
      append_feed_event(lock->state(), kFeedSeal,
                        on ? "Ferrovantis will start guarding automatically when you log in"
                           : "start-at-login turned off");
    }
  }
  if (!changed) return write_reply(connection, kOk, json_error_body(changed.error()), kJson);
  return write_reply(
      connection, kOk,
      autostart_enabled() ? "{\"ok\":true,\"on\":true}" : "{\"ok\":true,\"on\":false}", kJson);
}

// Every other POST path: under the guard lock, then the shared ending that wakes the watcher.
bool run_guard_group(int connection, const HttpRequest& request, const ConsoleContext& context,
                     const std::string& account) {
  Result<void, std::string> outcome = fail(std::string("unknown action"));
  {
    auto lock = context.shared->lock();
    if (!lock) {
      outcome = fail(std::string(kStateUnavailable));
    } else {
      for (const GuardRouteEntry& route : kGuardRoutes) {
        if (request.path == route.path) {
          outcome = route.run(lock->state(), account, request);
          break;
        }
      }
    }
  }
  context.shared->notify_all();
  if (outcome) return write_reply(connection, kOk, "{\"ok\":true}", kJson);
  return write_reply(connection, kOk, json_error_body(outcome.error()), kJson);
}

}  // namespace

bool dispatch_get(int connection, const HttpRequest& request, const ConsoleContext& context) {
  const std::string& path = request.path;
  if (path == "/update") return get_update(connection);
  if (path == "/status") return write_reply(connection, kOk, context.status_json, kJson);
  if (path == "/state") return get_state(connection, context);
  if (path == "/enroll") return handle_enroll(connection, request, context);
  if (path == "/rotate/preview") return handle_rotate_preview(connection, request, context);
  if (path == "/apikeys/list") return handle_apikeys_list(connection);
  if (path == "/" || path == "/index.html") {
    return write_reply(connection, kOk, context.page, kHtml);
  }
  return write_reply(connection, "404 Not Found", "not found", "text/plain");
}

bool dispatch_post(int connection, const HttpRequest& request, const ConsoleContext& context) {
  const std::string account =
      form_field(request.body.view(), "account", 32).value_or(std::string());
  if (request.path.starts_with("/apivault/")) {
    return handle_vault_route(connection, request, context);
  }
  if (request.path == "/apikeys/add") return handle_apikeys_add(connection, request);
  if (request.path == "/apikeys/remove") return handle_apikeys_remove(connection, request);
  if (request.path == "/apikeys/scan") return handle_apikeys_scan(connection, request);
  if (request.path == "/autostart") return post_autostart(connection, request, context);
  if (request.path == "/rotate") return handle_rotate(connection, request, context, account);
  if (request.path == "/yubikey/setup") return handle_yubikey_setup(connection, request, context);
  if (request.path == "/yubikey/refresh") {
    return handle_yubikey_refresh(connection, request, context);
  }
  return run_guard_group(connection, request, context, account);
}

}  // namespace fv
