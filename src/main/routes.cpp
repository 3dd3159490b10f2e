/*
 * Answers each console request by looking up its method and path in one constant table and running
 * the handler named there. dispatch_route first refuses a form that lacks a field the row
 * requires, then takes one of two ways. Replying handlers write their own answer and take the
 * guard lock themselves where they need it. Guarded handlers run inside run_guarded, which holds
 * the lock around the call, wakes the waiters and writes the returned outcome. Rows are tried from
 * the top, so their order counts once an exact path falls under a prefix row.
 */
#include "src/main/routes.h"

#ifndef FV_UPDATE_MANIFEST_URL
#error "FV_UPDATE_MANIFEST_URL and FV_UPDATE_PAGE_PREFIX must be set by the build"
#endif

#include <string>
#include <string_view>

#include "src/base/files.h"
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

// Failures reported inside a JSON body go out under this status too, as in get_state and
// post_autostart, so a client has to read the body to learn the outcome.
constexpr std::string_view kOk = "200 OK";
constexpr std::string_view kJson = "application/json";
constexpr std::string_view kHtml = "text/html; charset=utf-8";

// The form's account field, read whole so that what follows a name is judged with it; empty when
// missing.
Result<std::string, std::string> account_of(const HttpRequest& request) {
  auto account = form_text(request.body.view(), "account", kFormFieldMaxChars);
  if (!account) return fail(std::move(account.error()));
  // The rows whose handlers call this list "account" as required, so dispatch_route has already
  // refused a form without it; value_or still leaves the callee a defined, empty name.
  return account->value_or(std::string());
}

// A guard handler gets the held lock and the request but no connection: the Result it returns is
// its only way to answer, and run_guarded turns that into the reply.
Result<void, std::string> post_accounts_add(GuardLock& lock, const HttpRequest& request) {
  const auto account = account_of(request);
  if (!account) return fail(account.error());
  return add_guarded_account(lock, *account);
}
Result<void, std::string> post_accounts_remove(GuardLock& lock, const HttpRequest& request) {
  const auto account = account_of(request);
  if (!account) return fail(account.error());
  return remove_guarded_account(lock, *account);
}
Result<void, std::string> post_accept(GuardLock& lock, const HttpRequest& request) {
  const auto account = account_of(request);
  if (!account) return fail(account.error());
  return accept_current_authority(lock, *account);
}
Result<void, std::string> post_drill(GuardLock& lock, const HttpRequest& request) {
  const auto account = account_of(request);
  if (!account) return fail(account.error());
  return run_takeover_drill(lock, *account);
}
Result<void, std::string> post_check(GuardLock& lock, const HttpRequest&) {
  return request_immediate_check(lock);
}
Result<void, std::string> post_settings(GuardLock& lock, const HttpRequest& request) {
  const auto account = account_of(request);
  if (!account) return fail(account.error());
  // Only the account is read here; the whole request goes along so that the callee can read the
  // other settings fields itself.
  return post_rotation_settings(lock, *account, request);
}
// Runs through run_guarded like a real guard action, so an unmatched POST takes the lock and wakes
// the waiters too, and it reports the unavailable state instead when the lock cannot be had.
Result<void, std::string> unknown_action(GuardLock&, const HttpRequest&) {
  return fail(std::string("unknown action"));
}

bool get_state(int connection, const HttpRequest&, const ConsoleContext& context) {
  std::string body;
  {
    // The report is built under the lock, but the lock ends with this block, before the body is
    // written, so a slow client cannot hold up the guard.
    auto lock = context.shared->lock();
    if (!lock) {
      return write_reply(connection, kOk, "{\"error\":\"state unavailable\"}", kJson);
    }
    body = state_report_json(*lock, context.pq_hybrid, autostart_enabled());
  }
  return write_reply(connection, kOk, body, kJson);
}

// Kept out of the guarded rows because handle_rotate takes the lock itself for short moments;
// under run_guarded the lock would be held across the chain and the YubiKey.
bool post_rotate(int connection, const HttpRequest& request, const ConsoleContext& context) {
  const auto account = account_of(request);
  if (!account) return write_json_error(connection, account.error());
  return handle_rotate(connection, request, context, *account);
}

// Needs no guard lock, so it answers even while a guard handler is running.
bool get_status(int connection, const HttpRequest&, const ConsoleContext& context) {
  return write_reply(connection, kOk, context.status_json, kJson);
}

bool get_page(int connection, const HttpRequest&, const ConsoleContext& context) {
  return write_reply(connection, kOk, context.page.view(), kHtml);
}

// The callee takes the connection alone; this wrapper gives it the signature that the table's
// function pointer needs.
bool get_apikeys_list(int connection, const HttpRequest&, const ConsoleContext&) {
  return handle_apikeys_list(connection);
}
bool post_apikeys_add(int connection, const HttpRequest& request, const ConsoleContext& context) {
  return handle_apikeys_add(connection, request, context);
}
bool post_apikeys_remove(int connection, const HttpRequest& request,
                         const ConsoleContext& context) {
  return handle_apikeys_remove(connection, request, context);
}
bool post_apikeys_scan(int connection, const HttpRequest& request, const ConsoleContext&) {
  return handle_apikeys_scan(connection, request);
}

bool get_update(int connection, const HttpRequest&, const ConsoleContext&) {
  // Passed as a function so that the agent is built and the manifest requested only if the check
  // calls it.
  const ManifestFetcher fetch = [] {
    return fetch_json(build_update_agent(), FV_UPDATE_MANIFEST_URL);
  };
  // One object for the whole process: what it keeps from one request is there for the next.
  static UpdateCheck check;
  return write_reply(
      connection, kOk,
      check.reply(data_dir(), fetch, FV_UPDATE_PAGE_PREFIX, UpdateCheck::Clock::now()), kJson);
}

// Takes the guard lock only briefly, never while the file is written or removed.
bool post_autostart(int connection, const HttpRequest& request, const ConsoleContext& context) {
  // Only the exact value "1" means on; "true" or an empty value turns the login item off.
  const bool on = form_field(request.body.view(), "on", 32) == std::optional<std::string>("1");
  bool testnet = false;
  // The lock lives only for this if statement, so it is free again before change_autostart does
  // its work.
  if (auto lock = context.shared->lock()) testnet = lock->state().testnet;

  const Result<void, std::string> changed = change_autostart(on, testnet);
  // Locked anew just to record the result; if that fails, the change stands and the reply is still
  // sent, without a feed entry.
  if (auto lock = context.shared->lock()) {
    if (!changed) {
      append_feed_event(*lock, kFeedErr, changed.error());
    } else {
      append_feed_event(*lock, kFeedSeal,
                        on ? "Ferrovantis will start guarding automatically when you log in"
                           : "start-at-login turned off");
    }
  }
  if (!changed) return write_reply(connection, kOk, json_error_body(changed.error()), kJson);
  // The state is read back after the change, so the reply tells what is in force rather than what
  // was asked for.
  return write_reply(connection, kOk,
                     autostart_reply(autostart_enabled(), context.not_carried_at_login), kJson);
}

// The guard routes' shared ending: the handler under the lock, then wake the watcher and answer.
bool run_guarded(int connection, const HttpRequest& request, const ConsoleContext& context,
                 GuardHandler handler) {
  // Starts as a failure, so that a lock that cannot be had leaves this message as the answer.
  Result<void, std::string> outcome = fail(std::string(kStateUnavailable));
  {
    auto lock = context.shared->lock();
    if (lock) outcome = handler(*lock, request);
  }
  // Called after the lock is released, so a woken thread does not block on it at once, and called
  // on failure as well as success.
  context.shared->notify_all();
  return write_outcome(connection, outcome);
}

// These arrays need static storage: fields<> takes them by reference as a template argument and
// returns spans that point into them.
constexpr std::string_view kAccount[] = {"account"};
constexpr std::string_view kOn[] = {"on"};
constexpr std::string_view kSettingsFields[] = {"account", "mode", "backups"};
constexpr std::string_view kSetupFields[] = {"policy", "mgmt"};
constexpr std::string_view kExpiryAddFields[] = {"label", "provider", "expires"};
constexpr std::string_view kLabel[] = {"label"};
constexpr std::string_view kDir[] = {"dir"};

// Add a route with one row here. A PIN is never required: sent empty or not at all, it is none.
constexpr Route kRoutes[] = {
    replying("GET", "/update", get_update),
    replying("GET", "/status", get_status),
    replying("GET", "/state", get_state),
    replying("GET", "/", get_page),
    replying("GET", "/index.html", get_page),
    replying("GET", "/enroll", handle_enroll),
    replying("GET", "/rotate/preview", handle_rotate_preview),
    replying("GET", "/apikeys/list", get_apikeys_list),
    replying_under("POST", "/apivault/", handle_vault_route, vault_action_fields),
    replying("POST", "/apikeys/add", post_apikeys_add, fields<kExpiryAddFields>),
    replying("POST", "/apikeys/remove", post_apikeys_remove, fields<kLabel>),
    replying("POST", "/apikeys/scan", post_apikeys_scan, fields<kDir>),
    replying("POST", "/rotate", post_rotate, fields<kAccount>),
    replying("POST", "/autostart", post_autostart, fields<kOn>),
    replying("POST", "/yubikey/setup", handle_yubikey_setup, fields<kSetupFields>),
    replying("POST", "/yubikey/refresh", handle_yubikey_refresh),
    guarded("/accounts/add", post_accounts_add, fields<kAccount>),
    guarded("/accounts/remove", post_accounts_remove, fields<kAccount>),
    guarded("/accept", post_accept, fields<kAccount>),
    guarded("/drill", post_drill, fields<kAccount>),
    guarded("/check", post_check),
    guarded("/settings", post_settings, fields<kSettingsFields>),
};

}  // namespace

// The default for Route::required, which lets callers invoke that pointer without a null test.
std::span<const std::string_view> no_fields(std::string_view) {
  return {};
}

std::span<const std::string_view> required_fields(std::string_view path) {
  const Route* route = find_route("POST", path);
  // The row is asked with the full path because a prefix row may need different fields for
  // different paths. "/settings" gives account, mode and backups; "/yubikey/refresh" gives none.
  return route == nullptr ? std::span<const std::string_view>() : route->required(path);
}

std::string missing_field(std::string_view name) {
  std::string message = "missing field \"";
  message.append(name).append("\"");
  return message;
}

const Route* find_route(std::string_view method, std::string_view path) {
  for (const Route& route : kRoutes) {
    if (route.method != method) continue;
    // A prefix row takes "/apivault/x" but not "/apivault", which lacks the final slash. The row
    // for "/" is exact, so it does not catch other paths.
    if (route.prefix ? path.starts_with(route.path) : path == route.path) return &route;
  }
  return nullptr;
}

bool dispatch_route(int connection, const HttpRequest& request, const ConsoleContext& context) {
  const Route* route = find_route(request.method, request.path);
  if (route == nullptr) {
    if (request.method == "POST") return run_guarded(connection, request, context, unknown_action);
    return write_reply(connection, "404 Not Found", "not found", "text/plain");
  }
  // Only presence is tested, so a field sent empty passes. The first missing name in array order
  // is reported: "/settings" with only an account names "mode". This comes before the guard
  // branch, so a refused form neither takes the lock nor wakes the watcher.
  for (const std::string_view name : route->required(request.path)) {
    if (!form_field(request.body.view(), name, 0)) {
      return write_reply(connection, "400 Bad Request", json_error_body(missing_field(name)),
                         kJson);
    }
  }
  // The row builders set only the pointer that matches this flag and leave the other null, so the
  // flag must decide which one is called.
  if (route->guarded) return run_guarded(connection, request, context, route->guard);
  return route->reply(connection, request, context);
}

}  // namespace fv
