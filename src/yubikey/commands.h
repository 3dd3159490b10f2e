// The YubiKey sub-commands of the terminal: check, set-up and self-test. Results go to standard
// output; prompts, hints and "✗ " lines to standard error.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/src/secret.h"

namespace fv {

// Exit codes: 0 success, 1 any failure or a declined set-up, 2 a slot the program may not use.
int run_yubikey_check();
int run_yubikey_setup(bool unattended);
int run_yubikey_selftest();

// Prompts on standard error and reads one line (its line feed included) with the terminal's
// echo turned off; none on a read failure.
std::optional<SecretString> read_hidden_line(std::string_view prompt);

}  // namespace fv
