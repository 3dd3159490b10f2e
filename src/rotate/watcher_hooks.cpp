#include "src/rotate/watcher_hooks.h"

namespace fv {

RotationHooks watcher_rotation_hooks() {
  // Until the owner check and the signed rotation are wired in here, the watcher leaves
  // enrolment undecided rather than guessed, and refuses automatic rotations with a feed line.
  return RotationHooks{};
}

}  // namespace fv
