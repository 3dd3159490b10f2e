// The console's route table: every route's method and path, whether it runs under the guard lock
// with the shared guard ending, and its handler.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/src/result.h"
#include "src/guard/guard_state.h"
#include "src/main/console_server.h"

namespace fv {

// Writes exactly one reply and returns whether it was written whole.
using ReplyHandler = bool (*)(int connection, const HttpRequest& request,
                              const ConsoleContext& context);
// Given the held guard lock; a failure carries the operator's message. The shared ending
// releases the lock, wakes the watcher and answers {"ok":true} or the error body.
using GuardHandler = Result<void, std::string> (*)(GuardLock& lock, const HttpRequest& request);
// The form fields that a request to `path` cannot do without; none for a route that takes no form.
using FieldsFor = std::span<const std::string_view> (*)(std::string_view path);

std::span<const std::string_view> no_fields(std::string_view path);
// A FieldsFor that names the same fields for every path of its row.
template <const auto& kNames>
std::span<const std::string_view> fields(std::string_view) {
  return kNames;
}

struct Route {
  std::string_view method;
  std::string_view path;
  bool prefix = false;   // the row answers every path that starts with `path`
  bool guarded = false;  // GuardHandler under the lock, then the shared guard ending
  ReplyHandler reply = nullptr;
  GuardHandler guard = nullptr;
  // A missing one is refused before the handler runs, never read as an empty value.
  FieldsFor required = no_fields;
};

constexpr Route replying(std::string_view method, std::string_view path, ReplyHandler handler,
                         FieldsFor required = no_fields) {
  return Route{method, path, false, false, handler, nullptr, required};
}
// A row for a family of paths whose handler tells them apart (and answers unknown ones itself).
constexpr Route replying_under(std::string_view method, std::string_view prefix,
                               ReplyHandler handler, FieldsFor required) {
  return Route{method, prefix, true, false, handler, nullptr, required};
}
constexpr Route guarded(std::string_view path, GuardHandler handler,
                        FieldsFor required = no_fields) {
  return Route{"POST", path, false, true, nullptr, handler, required};
}

// The first row for this method and path; none when no row matches.
const Route* find_route(std::string_view method, std::string_view path);

// The fields a POST to `path` must carry; none when its route takes no form (or there is none).
std::span<const std::string_view> required_fields(std::string_view path);

// The refusal of a request without a field its route needs: 400, naming the field.
std::string missing_field(std::string_view name);

// Answers a GET or a checked POST request through its row. A GET without a row is answered 404;
// a POST without a row takes the guard ending with "unknown action".
bool dispatch_route(int connection, const HttpRequest& request, const ConsoleContext& context);

}  // namespace fv
