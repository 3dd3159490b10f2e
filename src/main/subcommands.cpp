/*
 * Looks up the first argument in a constant table of named tasks and returns the matching row,
 * whose function yields the exit status; the small wrappers give tasks with differing signatures
 * the one function type the table needs.
 */
#include "src/main/subcommands.h"

#include <cstdio>

#include "core/src/selftest/pq_selftest.h"
#include "src/main/startup_settings.h"
#include "src/yubikey/commands.h"

namespace fv {
namespace {

int run_pq_selftest_command(const std::vector<std::string>&) {
  if (run_pq_selftest()) {
    std::fputs(
        "✓ Ferrovantis post-quantum hybrid self-test PASSED — ed25519 + ML-DSA-65 (FIPS 204), "
        "both-must-verify, fail-closed.\n",
        stdout);
    return 0;
  }
  std::fputs("✗ Ferrovantis post-quantum hybrid self-test FAILED\n", stderr);
  return 1;
}

int run_yubikey_setup_command(const std::vector<std::string>& arguments) {
  return run_yubikey_setup(has_flag(arguments, "--auto"));
}

int run_yubikey_check_command(const std::vector<std::string>&) {
  return run_yubikey_check();
}

int run_yubikey_selftest_command(const std::vector<std::string>&) {
  return run_yubikey_selftest();
}

constexpr SubCommand kSubCommands[] = {
    {"pq-selftest", run_pq_selftest_command},
    {"yubikey-setup", run_yubikey_setup_command},
    {"yubikey-check", run_yubikey_check_command},
    {"yubikey-selftest", run_yubikey_selftest_command},
};

}  // namespace

std::span<const SubCommand> subcommands() {
  return kSubCommands;
}

const SubCommand* find_subcommand(const std::vector<std::string>& arguments) {
  // Index 0 holds the program path, so a name can be present only from two arguments on.
  if (arguments.size() < 2) return nullptr;
  for (const SubCommand& command : subcommands()) {
    // The match is exact and case-sensitive. The returned pointer stays valid because the rows
    // have static storage.
    if (arguments[1] == command.name) return &command;
  }
  return nullptr;
}

}  // namespace fv
