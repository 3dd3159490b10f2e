// The console's rotation routes: enrolment, preview, the one-tap rotation and the settings.
#pragma once

#include <string>

#include "core/src/result.h"
#include "src/guard/guard_state.h"
#include "src/main/console_server.h"

namespace fv {

inline constexpr std::size_t kPinFieldCap = 8;

// GET /enroll, GET /rotate/preview, POST /rotate: each writes exactly one reply and holds the
// guard lock only while it copies or records, never across the chain or the YubiKey.
bool handle_enroll(int connection, const HttpRequest& request, const ConsoleContext& context);
bool handle_rotate_preview(int connection, const HttpRequest& request,
                           const ConsoleContext& context);
bool handle_rotate(int connection, const HttpRequest& request, const ConsoleContext& context,
                   const std::string& account);

// POST /settings, run by the guard group.
Result<void, std::string> post_rotation_settings(GuardLock& lock, const std::string& account,
                                                 const HttpRequest& request);

}  // namespace fv
