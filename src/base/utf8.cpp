/*
 * Decodes UTF-8 one character at a time and builds checking, trimming, splitting, folding and
 * shortening on that. decode_utf8_char does the reading: it reports a value, a length and whether
 * the bytes were valid, and the loops step forward by that length. The length is at least 1 even
 * for bad bytes, so those loops end. Functions that return a string_view point into the caller's
 * text, which must outlive the result, while those that return a string hold their own copy.
 * Nothing is shared between calls.
 */
#include "src/base/utf8.h"

#include <cstdint>

namespace fv {

// Needs pos < text.size(), since the lead byte is read unchecked. On invalid input the length
// covers the lead and the continuation bytes accepted so far, not the byte that broke the
// sequence: E2 82 41 gives length 2, and 41 is then decoded afresh as "A".
Utf8Char decode_utf8_char(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(pos);
  if (lead < 0x80) return Utf8Char{lead, 1, true};

  // The second byte's range carries the rules against overlong forms, surrogates and values
  // above U+10FFFF; every later byte is a plain continuation byte.
  std::size_t length = 0;
  char32_t value = 0;
  std::uint8_t second_low = 0x80, second_high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F;
    if (lead == 0xE0) second_low = 0xA0;
    if (lead == 0xED) second_high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07;
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;
  } else {
    // A stray continuation byte, C0, C1 or F5 and above can start no character, so it is consumed
    // alone.
    return Utf8Char{0, 1, false};
  }
  std::size_t taken = 1;
  for (; taken < length; ++taken) {
    // Here the length reaches exactly to the end of the text, which without_cut_last_char relies
    // on.
    if (pos + taken >= text.size()) return Utf8Char{0, taken, false};
    const std::uint8_t b = byte(pos + taken);
    const bool ok = taken == 1 ? (b >= second_low && b <= second_high) : (b & 0xC0) == 0x80;
    if (!ok) return Utf8Char{0, taken, false};
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    value = (value << 6) | (b & 0x3F);
  }
  return Utf8Char{value, length, true};
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char c = decode_utf8_char(text, pos);
    if (!c.valid) return false;
    pos += c.length;
  }
  return true;
}

// Drops only a character whose bytes ran out: "a" E2 82 becomes "a". Other invalid bytes stay for
// the caller to deal with.
std::string_view without_cut_last_char(std::string_view text) {
  // The last character starts at most 3 bytes before the end.
  const std::size_t back = text.size() < 3 ? text.size() : 3;
  for (std::size_t i = 1; i <= back; ++i) {
    const std::size_t pos = text.size() - i;
    const auto lead = static_cast<std::uint8_t>(text[pos]);
    if ((lead & 0xC0) == 0x80) continue;
    // A sequence that ran out of bytes covers the rest exactly; a bad byte stops it sooner.
    const Utf8Char c = decode_utf8_char(text, pos);
    // The lead range keeps a final byte such as FF, which also ends at the end of the text but
    // begins no character.
    const bool cut = !c.valid && lead >= 0xC2 && lead <= 0xF4 && pos + c.length == text.size();
    return cut ? text.substr(0, pos) : text;
  }
  // Reached when the text is empty or its last bytes, up to three, are all continuation bytes;
  // there is no cut character to remove.
  return text;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_utf8_lossy(out, bytes);
  return out;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

namespace {

// Length of the white-space character at `pos`, or 0 when there is none.
std::size_t white_space_at(std::string_view text, std::size_t pos) {
  const Utf8Char c = decode_utf8_char(text, pos);
  return c.valid && is_unicode_white_space(c.value) ? c.length : 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const std::size_t length = white_space_at(text, 0);
    if (length == 0) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    // The last character starts at most 4 bytes from the end.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const std::size_t length = white_space_at(text, start);
    // The character must end where the text ends. With 20 80 the step back lands on the space, but
    // its length of 1 leaves 80 over, so trimming stops instead of removing the wrong byte.
    if (length == 0 || start + length != text.size()) break;
    text.remove_suffix(length);
  }
  return text;
}

// Empty pieces are dropped: "a,, b" with ',' gives "a" and "b". The extra separator is compared
// with single bytes, so an ASCII one never matches inside a longer character.
std::vector<std::string_view> split_on_white_space(std::string_view text, char extra) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t separator = text[pos] == extra ? 1 : white_space_at(text, pos);
    if (separator == 0) {
      // Moving one byte at a time is enough, because a continuation byte decodes as invalid and so
      // never counts as white space.
      ++pos;
      continue;
    }
    if (pos > start) pieces.push_back(text.substr(start, pos - start));
    pos += separator;
    start = pos;
  }
  if (pos > start) pieces.push_back(text.substr(start, pos - start));
  return pieces;
}

// The result is pure ASCII, with '\x01' standing for whatever has no ASCII lower case. Its offsets
// do not match those of the input, as a multi-byte character shrinks to one or two bytes.
std::string fold_to_ascii_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char c = decode_utf8_char(text, pos);
    pos += c.length;
    if (!c.valid) {
      out.push_back('\x01');
    } else if (c.value < 0x80) {
      const char32_t v = c.value;
      out.push_back(static_cast<char>(v >= 'A' && v <= 'Z' ? v + 32 : v));
    } else if (c.value == 0x212A) {  // KELVIN SIGN lower-cases to 'k'
      out.push_back('k');
    } else if (c.value == 0x0130) {  // LATIN CAPITAL LETTER I WITH DOT ABOVE: "i" + U+0307
      out.push_back('i');
      out.push_back('\x01');
    } else {
      out.push_back('\x01');
    }
  }
  return out;
}

namespace {

// C0 and C1 controls, and DEL.
bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// Walks the text character by character; each maximal invalid subsequence comes out as one
// U+FFFD, as append_utf8_lossy repairs it.
template <class F>
void for_each_char_lossy(std::string_view text, F&& visit) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char c = decode_utf8_char(text, pos);
    pos += c.length;
    if (!visit(c.valid ? c.value : char32_t{0xFFFD})) return;
  }
}

}  // namespace

std::string sanitize_text(std::string_view text, std::uint64_t max_chars) {
  std::string out;
  std::uint64_t kept = 0;
  // The visitor tests the limit only after appending, so zero has to be handled first.
  if (max_chars == 0) return out;
  for_each_char_lossy(text, [&](char32_t c) {
    // Dropped controls do not use up the limit: "a\nbc" with a limit of 2 gives "ab".
    if (is_control(c)) return true;
    append_utf8(out, c);
    return ++kept < max_chars;
  });
  return out;
}

std::string first_chars(std::string_view text, std::size_t max_chars) {
  std::string out;
  std::size_t count = 0;
  if (max_chars == 0) return out;
  for_each_char_lossy(text, [&](char32_t c) {
    append_utf8(out, c);
    return ++count < max_chars;
  });
  return out;
}

std::size_t utf8_char_count(std::string_view text) {
  std::size_t count = 0;
  for_each_char_lossy(text, [&](char32_t) {
    ++count;
    return true;
  });
  return count;
}

std::string last_chars(std::string_view text, std::size_t max_chars) {
  const std::size_t total = utf8_char_count(text);
  // With 5 characters and a limit of 2, the first 3 are skipped. An invalid sequence counts as one
  // character both here and in utf8_char_count, so the two passes agree.
  std::size_t skip = total > max_chars ? total - max_chars : 0;
  std::size_t pos = 0;
  while (skip > 0 && pos < text.size()) {
    const Utf8Char c = decode_utf8_char(text, pos);
    pos += c.length;
    --skip;
  }
  return first_chars(text.substr(pos), max_chars);
}

bool has_control_character(std::string_view text) {
  bool found = false;
  for_each_char_lossy(text, [&](char32_t c) {
    found = is_control(c);
    // Stopping at the first hit keeps the next character from overwriting the result.
    return !found;
  });
  return found;
}

}  // namespace fv
