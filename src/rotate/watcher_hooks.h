// What the key-rotation module hands to the watcher at start-up: the owner check behind
// enrolment and the automatic rotation of an account in automatic mode.
#pragma once

#include "src/watch/watcher.h"

namespace fv {

RotationHooks watcher_rotation_hooks();

}  // namespace fv
