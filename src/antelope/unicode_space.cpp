/*
 * Cuts UTF-8 text into views by matching white space on its encoded bytes, without decoding
 * characters. The splitter asks for a separator length at each position: 0 moves it one byte on,
 * any other length closes the current piece and is stepped over whole. The pieces point into the
 * caller's text, which must outlive them.
 */
#include "src/antelope/unicode_space.h"

#include <cstddef>
#include <cstdint>

namespace fv {
namespace {

// Length of the white-space character starting at `pos`, or 0 when there is none.
std::size_t space_length_at(std::string_view s, std::size_t pos) {
  // Reading past the end gives 0, which matches no pattern below, so a sequence cut off by the end
  // of the text is not white space.
  const auto byte = [&](std::size_t i) -> std::uint8_t {
    return i < s.size() ? static_cast<std::uint8_t>(s[i]) : 0;
  };
  const std::uint8_t b0 = byte(pos);
  if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) return 1;
  if (b0 == 0xC2 && (byte(pos + 1) == 0x85 || byte(pos + 1) == 0xA0)) return 2;
  if (b0 == 0xE1 && byte(pos + 1) == 0x9A && byte(pos + 2) == 0x80) return 3;  // U+1680
  if (b0 == 0xE2 && byte(pos + 1) == 0x80) {
    const std::uint8_t b2 = byte(pos + 2);
    // U+2000..U+200A, U+2028, U+2029, U+202F
    if ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) return 3;
  }
  if (b0 == 0xE2 && byte(pos + 1) == 0x81 && byte(pos + 2) == 0x9F) return 3;  // U+205F
  if (b0 == 0xE3 && byte(pos + 1) == 0x80 && byte(pos + 2) == 0x80) return 3;  // U+3000
  return 0;
}

}  // namespace

std::vector<std::string_view> split_on_unicode_space(std::string_view text, char extra) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t sep = text[pos] == extra ? 1 : space_length_at(text, pos);
    if (sep == 0) {
      ++pos;
      continue;
    }
    // With `extra` a comma, "a, b" gives "a" at the comma; the space then finds pos equal to start
    // and adds nothing, and "b" is added after the loop.
    if (pos > start) pieces.push_back(text.substr(start, pos - start));
    pos += sep;
    start = pos;
  }
  if (pos > start) pieces.push_back(text.substr(start, pos - start));
  return pieces;
}

}  // namespace fv
