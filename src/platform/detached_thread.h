// Every thread of the program: detached, never joined, with a 2 MiB stack.
#pragma once

#include <cstddef>
#include <functional>

namespace fv {

inline constexpr std::size_t kThreadStackBytes = 2 * 1024 * 1024;

// Runs `body` on a new detached thread; false when the system refuses to start one. An exception
// that escapes `body` ends the thread quietly instead of the process.
bool start_detached_thread(std::function<void()> body);

}  // namespace fv
