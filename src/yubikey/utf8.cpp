/*
 * Walks UTF-8 text one code point at a time to fold it for ASCII matching, to strip or trim white
 * space, and to check validity. The public functions step by the length that decode_at reports, so
 * an invalid byte costs one step and the walk resumes at the next byte. No state is kept between
 * calls.
 */
#include "src/yubikey/utf8.h"

#include <cstdint>

namespace fv {
namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes one code point at `pos`; sets `length` to the bytes it covers (1 for an invalid byte).
char32_t decode_at(std::string_view text, std::size_t pos, std::size_t& length) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t b0 = byte(pos);
  length = 1;
  if (b0 < 0x80) return b0;
  std::size_t need = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    // min is the smallest value that needs this many bytes. C3 A9 starts with cp 0x03 and ends as
    // (0x03 << 6) | 0x29 = 0xE9.
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return kInvalid;
  }
  // The last continuation byte sits at pos + need, so a lone C3 ending the text fails here instead
  // of being read past.
  if (pos + need >= text.size()) return kInvalid;
  for (std::size_t i = 1; i <= need; ++i) {
    const std::uint8_t b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return kInvalid;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms (C0 80 would decode to 0), surrogates and values past U+10FFFF, with
  // length still 1.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kInvalid;
  length = need + 1;
  return cp;
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

}  // namespace

std::string fold_to_ascii_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t length = 1;
    const char32_t cp = decode_at(text, pos, length);
    pos += length;
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp));
    } else if (cp == 0x212A) {  // KELVIN SIGN lower-cases to 'k'
      out.push_back('k');
    } else if (cp == 0x0130) {  // LATIN CAPITAL LETTER I WITH DOT ABOVE: "i" + U+0307
      out.push_back('i');
      out.push_back('\x01');
    } else {
      out.push_back('\x01');
    }
  }
  return out;
}

std::string remove_unicode_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t length = 1;
    const char32_t cp = decode_at(text, pos, length);
    if (cp == kInvalid || !is_white_space(cp)) out.append(text.substr(pos, length));
    pos += length;
  }
  return out;
}

// The result points into text and must not outlive its buffer; text of white space alone gives an
// empty view.
std::string_view trim_unicode_white_space(std::string_view text) {
  // Leading side.
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t length = 1;
    const char32_t cp = decode_at(text, start, length);
    if (cp == kInvalid || !is_white_space(cp)) break;
    start += length;
  }
  // Trailing side: walk forward, remembering where the last non-space character ends.
  std::size_t end = start;
  // A final byte cannot be judged alone: A0 may be the end of C3 A0, a letter.
  for (std::size_t pos = start; pos < text.size();) {
    std::size_t length = 1;
    const char32_t cp = decode_at(text, pos, length);
    pos += length;
    if (cp == kInvalid || !is_white_space(cp)) end = pos;
  }
  return text.substr(start, end - start);
}

}  // namespace fv

namespace fv {

bool is_valid_utf8_text(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t length = 1;
    if (decode_at(text, pos, length) == kInvalid) return false;
    pos += length;
  }
  return true;
}

}  // namespace fv
