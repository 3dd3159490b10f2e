// A replaceable random source for the core library's tests. Linking
// random_source_for_testing.cpp into a test program puts its draw_random in place of the
// library's; the program itself never carries it.
#pragma once

#include "core/src/suite/random_source.h"

namespace fv::core_random {

// Installs fn (nullptr restores the operating system's source); returns the previous override.
RandomSourceFn replace_random_source_for_testing(RandomSourceFn fn);

}  // namespace fv::core_random
