// The route table: which path goes to which route, for GET and for checked POST requests.
#pragma once

#include "src/main/console_server.h"

namespace fv {

// Each writes exactly one reply and returns whether it was written whole.
bool dispatch_get(int connection, const HttpRequest& request, const ConsoleContext& context);
bool dispatch_post(int connection, const HttpRequest& request, const ConsoleContext& context);

}  // namespace fv
