// The core library's one-byte error kind (ledger, rotation statement, signature suite).
#pragma once

#include <cstdint>

namespace fv {

enum class CoreError : std::uint8_t {
  Capacity = 2,
  Crypto = 4,
  Length = 9,
  AlgorithmMismatch = 10,
  VerifyFailed = 11,
};

}  // namespace fv
