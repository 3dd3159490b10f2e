// Hex helpers for the YubiKey tests.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "tests/support/hex.h"

namespace fv::test {

// The YubiKey tests write APDUs and replies as hex("00 a4 04 00 ...").
inline std::vector<std::uint8_t> hex(std::string_view text) {
  return from_hex(text);
}

}  // namespace fv::test
