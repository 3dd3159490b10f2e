// The console routes of the API-key safe: the vault actions, the leaked-key scan and the expiry
// tracker.
#pragma once

#include <span>
#include <string_view>

#include "src/main/console_server.h"

namespace fv {

// The fields a vault action cannot do without ("pin" is never one); none for an unknown action.
std::span<const std::string_view> vault_action_fields(std::string_view path);
// Every POST path under "/apivault/".
bool handle_vault_route(int connection, const HttpRequest& request, const ConsoleContext& context);

bool handle_apikeys_list(int connection);
// A damaged list that a change keeps aside is also told in the feed.
bool handle_apikeys_add(int connection, const HttpRequest& request, const ConsoleContext& context);
bool handle_apikeys_remove(int connection, const HttpRequest& request,
                           const ConsoleContext& context);
bool handle_apikeys_scan(int connection, const HttpRequest& request);

}  // namespace fv
