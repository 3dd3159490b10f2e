#include "src/main/routes.h"

#include <string>
#include <string_view>

#include "src/main/console_text.h"

namespace fv {
namespace {

constexpr std::string_view kOk = "200 OK";
constexpr std::string_view kJson = "application/json";
constexpr std::string_view kHtml = "text/html; charset=utf-8";

// A path that no POST route takes.
bool answer_unknown_action(int connection) {
  return write_reply(connection, kOk, json_error_body("unknown action"), kJson);
}

}  // namespace

bool dispatch_get(int connection, const HttpRequest& request, const ConsoleContext& context) {
  const std::string& path = request.path;
  if (path == "/status") return write_reply(connection, kOk, context.status_json, kJson);
  if (path == "/" || path == "/index.html") {
    return write_reply(connection, kOk, context.page, kHtml);
  }
  return write_reply(connection, "404 Not Found", "not found", "text/plain");
}

bool dispatch_post(int connection, const HttpRequest& request, const ConsoleContext& context) {
  (void)context;
  const std::string account = form_field(request.body, "account", 32).value_or(std::string());
  (void)account;
  return answer_unknown_action(connection);
}

}  // namespace fv
