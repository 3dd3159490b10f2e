// Hexadecimal text: the program's one encoder and decoder, used from the ledger up.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fv {

enum class HexCase { Lower, Upper };

// Two hexadecimal digits for one byte, appended. `Out` is a std::string or a SecretString, so an
// escape inside a secret never passes through a plain string.
template <class Out>
void append_hex_byte(Out& out, std::uint8_t byte, HexCase letters = HexCase::Lower) {
  const char* digits = letters == HexCase::Lower ? "0123456789abcdef" : "0123456789ABCDEF";
  out.push_back(digits[byte >> 4]);
  out.push_back(digits[byte & 0x0F]);
}

// The byte as exactly two hexadecimal digits, zero-padded (lower case: 0a for ten, ff for 255).
std::string format_hex_byte(std::uint8_t byte, HexCase letters = HexCase::Lower);

// Two lower-case hex digits per byte.
std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hex_encode_32(std::span<const std::uint8_t, 32> bytes);

// The value of one hexadecimal digit (either case); -1 for any other character.
int hex_digit_value(char c);

// Exactly 2 × out.size() hexadecimal digits into `out`; false (with `out` partly written) on any
// other text.
bool decode_hex(std::string_view hex, std::span<std::uint8_t> out);
// Hex digits of either case to bytes; none for an odd length or any other character.
std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text);

}  // namespace fv
