/*
 * Turns bytes into hexadecimal text and back. Encoding appends two digits per byte through
 * append_hex_byte, while decoding reads digit pairs through hex_digit_value. The decode_hex that
 * returns a vector sizes it and leaves the work to the one that fills a span.
 */
#include "core/src/hex.h"

namespace fv {

std::string format_hex_byte(std::uint8_t byte, HexCase letters) {
  std::string out;
  append_hex_byte(out, byte, letters);
  return out;
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) append_hex_byte(out, b);
  return out;
}

std::string hex_encode_32(std::span<const std::uint8_t, 32> bytes) {
  return hex_encode(bytes);
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool decode_hex(std::string_view hex, std::span<std::uint8_t> out) {
  if (hex.size() != 2 * out.size()) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = hex_digit_value(hex[2 * i]);
    const int low = hex_digit_value(hex[2 * i + 1]);
    // Checked before the shift, since -1 would otherwise be merged into the byte.
    if (high < 0 || low < 0) return false;
    // For "3f", 3 << 4 | 15 gives 63.
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  // Empty text yields an empty vector, not nullopt.
  std::vector<std::uint8_t> out(text.size() / 2);
  if (!decode_hex(text, out)) return std::nullopt;
  return out;
}

}  // namespace fv
