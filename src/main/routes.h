// The console's route table: every route's method and path, whether it runs under the guard lock
// with the shared guard ending, and its handler.
#pragma once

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

struct Route {
  std::string_view method;
  std::string_view path;
  bool prefix = false;   // the row answers every path that starts with `path`
  bool guarded = false;  // GuardHandler under the lock, then the shared guard ending
  ReplyHandler reply = nullptr;
  GuardHandler guard = nullptr;
};

constexpr Route replying(std::string_view method, std::string_view path, ReplyHandler handler) {
  return Route{method, path, false, false, handler, nullptr};
}
// A row for a family of paths whose handler tells them apart (and answers unknown ones itself).
constexpr Route replying_under(std::string_view method, std::string_view prefix,
                               ReplyHandler handler) {
  return Route{method, prefix, true, false, handler, nullptr};
}
constexpr Route guarded(std::string_view path, GuardHandler handler) {
  return Route{"POST", path, false, true, nullptr, handler};
}

// The first row for this method and path; none when no row matches.
const Route* find_route(std::string_view method, std::string_view path);

// Answers a GET or a checked POST request through its row. A GET without a row is answered 404;
// a POST without a row takes the guard ending with "unknown action".
bool dispatch_route(int connection, const HttpRequest& request, const ConsoleContext& context);

}  // namespace fv
