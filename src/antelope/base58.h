// Base58 with the Bitcoin alphabet, as used by key and signature text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fv {

// Each leading zero byte becomes a leading "1".
std::string base58_encode(std::span<const std::uint8_t> data);

// Each leading "1" gives a leading zero byte. None when any character (a byte outside the
// alphabet, including every non-ASCII byte) is not a base58 digit.
std::optional<std::vector<std::uint8_t>> base58_decode(std::string_view text);

// True when every character is a digit of the alphabet (the empty text included).
bool is_base58_text(std::string_view text);

}  // namespace fv
