// Names, keys and points shared by the chain-encoding tests.
#pragma once

#include <algorithm>
#include <string_view>

#include "src/antelope/chain_names.h"
#include "src/antelope/public_key.h"
#include "tests/support/hex.h"

namespace fv::test {

// Only for names known to be valid: the result is unwrapped without looking at ok() first.
inline ChainName name(std::string_view text) {
  return parse_chain_name(text).value();
}

// The hex must decode to no more bytes than key.key holds; the points below are 66 digits, so 33
// bytes.
inline PublicKey key_of(KeyKind kind, const char* hex) {
  PublicKey key;
  key.kind = kind;
  const auto bytes = from_hex(hex);
  std::copy(bytes.begin(), bytes.end(), key.key.begin());
  return key;
}

inline constexpr const char* kK1Point =
    "0225f7eec0118011d14471fcafd6d3397da8c1217955d659df0619814bc43fbadf";
inline constexpr const char* kR1Point =
    "02e34d2b95a60c7ea3de73f3f34531c7635ec3201a52bd083233f774f5d039d55d";

}  // namespace fv::test
