// The program's entry: sub-command dispatch or the long-running console.
#pragma once

namespace fv {

int run_program(int argc, char** argv);

}  // namespace fv
