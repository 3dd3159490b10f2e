/*
 * Passes the arguments to run_program and returns its exit status.
 */
#include "src/main/entry.h"

int main(int argc, char** argv) {
  return fv::run_program(argc, argv);
}
