#include "src/main/routes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fv {
namespace {

TEST(RouteTable, EachRequestFindsItsOwnRow) {
  struct Case {
    std::string method, path;
    bool found, guarded;
  };
  const Case cases[] = {
      {"GET", "/", true, false},
      {"GET", "/index.html", true, false},
      {"GET", "/state", true, false},
      {"GET", "/apikeys/list", true, false},
      {"POST", "/accounts/add", true, true},
      {"POST", "/settings", true, true},
      {"POST", "/rotate", true, false},
      {"POST", "/apikeys/scan", true, false},
      // The vault's actions share one row; its handler answers the ones it does not know.
      {"POST", "/apivault/unlock", true, false},
      {"POST", "/apivault/nonsense", true, false},
      // A row answers its own method only, and whole paths only.
      {"POST", "/state", false, false},
      {"GET", "/accounts/add", false, false},
      {"GET", "/apivault/status", false, false},
      {"GET", "/index.html/", false, false},
      {"GET", "/stat", false, false},
      {"POST", "/apivault", false, false},
      {"DELETE", "/", false, false},
  };
  for (const Case& c : cases) {
    const Route* route = find_route(c.method, c.path);
    EXPECT_EQ(route != nullptr, c.found) << c.method << " " << c.path;
    if (route != nullptr) {
      EXPECT_EQ(route->guarded, c.guarded) << c.method << " " << c.path;
      EXPECT_EQ(route->guarded ? route->guard != nullptr : route->reply != nullptr, true)
          << c.method << " " << c.path;
    }
  }
}

// Every route that reads a form names the fields it cannot do without; those that take none
// (and paths no route takes) name none, so they need no Content-Length.
TEST(RouteTable, RequiredFieldsOfEachPostRoute) {
  using Names = std::vector<std::string_view>;
  const std::pair<const char*, Names> cases[] = {
      {"/accounts/add", {"account"}},
      {"/accounts/remove", {"account"}},
      {"/accept", {"account"}},
      {"/drill", {"account"}},
      {"/rotate", {"account"}},
      {"/settings", {"account", "mode", "backups"}},
      {"/autostart", {"on"}},
      {"/yubikey/setup", {"policy", "mgmt"}},
      {"/apikeys/add", {"label", "provider", "expires"}},
      {"/apikeys/remove", {"label"}},
      {"/apikeys/scan", {"dir"}},
      {"/apivault/create", {"pass", "yk"}},
      {"/apivault/unlock", {"pass"}},
      {"/apivault/delete", {"confirm"}},
      {"/apivault/add", {"label", "provider", "secret"}},
      {"/apivault/remove", {"label"}},
      {"/apivault/copy", {"label"}},
      {"/apivault/status", {}},
      {"/apivault/lock", {}},
      {"/apivault/nonsense", {}},
      {"/check", {}},
      {"/yubikey/refresh", {}},
      {"/nothing", {}},
  };
  for (const auto& [path, expected] : cases) {
    const auto names = required_fields(path);
    EXPECT_EQ(Names(names.begin(), names.end()), expected) << path;
  }
  EXPECT_EQ(missing_field("on"), "missing field \"on\"");
}

}  // namespace
}  // namespace fv
