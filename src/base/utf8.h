// The program's one UTF-8 reader: decoding, validation, lossy repair, and the Unicode white
// space rules, without a locale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fv {

// One step of a walk through UTF-8 text.
struct Utf8Char {
  char32_t value = 0;      // the scalar value; meaningless when not valid
  std::size_t length = 1;  // bytes covered; when not valid, the longest prefix of a sequence
  bool valid = false;      // overlong forms, surrogates and values above U+10FFFF are not
};

// The character starting at `pos` (which must be inside the text).
Utf8Char decode_utf8_char(std::string_view text, std::size_t pos);

// One scalar value as UTF-8. `Out` is a std::string or a SecretString.
template <class Out>
void append_utf8(Out& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view text);

// The text without a last character that its end cuts short: the valid start of a sequence
// whose remaining bytes are missing, as a cut at a byte count leaves it. Anything else is kept.
std::string_view without_cut_last_char(std::string_view text);

// Bytes read as UTF-8, each maximal invalid subsequence replaced by U+FFFD. `Out` is a
// std::string or a SecretString: the result goes straight into it.
template <class Out>
void append_utf8_lossy(Out& out, std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Utf8Char c = decode_utf8_char(bytes, pos);
    out.append(c.valid ? bytes.substr(pos, c.length) : std::string_view("\xEF\xBF\xBD"));
    pos += c.length;
  }
}
std::string utf8_lossy(std::string_view bytes);

// The Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// The text without Unicode white space (ASCII blanks, tab, CR, LF, NBSP, ...) at either end.
// Bytes that are not valid UTF-8 are never trimmed.
std::string_view trim_white_space(std::string_view text);

// Pieces between runs of white space and `extra` separators; empty pieces are skipped.
std::vector<std::string_view> split_on_white_space(std::string_view text, char extra);

// Lower-cases text for ASCII substring matching: invalid UTF-8 and every character whose lower
// case is not ASCII become a non-letter marker byte; characters that lower-case to ASCII letters
// (A–Z, the Kelvin sign, capital I with dot above) become those letters.
std::string fold_to_ascii_lower(std::string_view text);

// The text without C0 and C1 control characters (tab, CR and LF among them), cut after
// `max_chars` kept characters.
std::string sanitize_text(std::string_view text, std::uint64_t max_chars);

// The first `max_chars` characters of the text, always valid UTF-8: each maximal invalid
// subsequence becomes U+FFFD and counts as one character. Used to echo untrusted
// input inside messages.
std::string first_chars(std::string_view text, std::size_t max_chars);
// The last `max_chars` characters, built as first_chars builds.
std::string last_chars(std::string_view text, std::size_t max_chars);

// The number of characters; each maximal invalid subsequence counts as one.
std::size_t utf8_char_count(std::string_view text);

// True when a character below U+0020 or from U+007F to U+009F stands in the text.
bool has_control_character(std::string_view text);

}  // namespace fv
