// The console routes of the API-key safe: the vault actions, the leaked-key scan and the expiry
// tracker.
#pragma once

#include "src/main/console_server.h"

namespace fv {

// Every POST path under "/apivault/".
bool handle_vault_route(int connection, const HttpRequest& request, const ConsoleContext& context);

bool handle_apikeys_list(int connection);
// A damaged list that a change keeps aside is also told in the feed.
bool handle_apikeys_add(int connection, const HttpRequest& request, const ConsoleContext& context);
bool handle_apikeys_remove(int connection, const HttpRequest& request,
                           const ConsoleContext& context);
bool handle_apikeys_scan(int connection, const HttpRequest& request);

}  // namespace fv
