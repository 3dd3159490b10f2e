// Lets GoogleTest show a YubiKeyError by its text instead of its raw bytes.
#pragma once

#include <ostream>

#include "src/yubikey/yubikey_error.h"

namespace fv {

inline void PrintTo(const YubiKeyError& error, std::ostream* os) {
  *os << '"' << yubikey_error_text(error) << '"';
}

}  // namespace fv
