/*
 * Gives the clock, random, text and hex helpers, none of which keeps state between calls. The
 * functions that count or filter characters share one lossy walk, whose callback returns false to
 * stop it, so they agree on what one character is. Hex decoding into a vector checks for an even
 * length and leaves the digits to the overload that fills a fixed span.
 */
#include "src/antelope/util.h"

#include "core/src/os_random.h"

namespace fv {
namespace {

// Walks the text character by character; each byte that does not start a valid sequence comes
// out on its own as U+FFFD.
template <class F>
void for_each_char_lossy(std::string_view text, F&& visit) {
  // A bad byte moves the walk on by one only, so a valid character right after it is still read.
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char c = decode_utf8_char(text, pos);
    pos += c.valid ? c.length : 1;
    if (!visit(c.valid ? c.value : char32_t{0xFFFD})) return;
  }
}

}  // namespace

std::uint64_t whole_unix_seconds(std::chrono::system_clock::time_point when) {
  const auto since = when.time_since_epoch();
  // Tested before the cast, which would turn a negative count into a huge unsigned number.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::uint64_t unix_time_now() {
  return whole_unix_seconds(std::chrono::system_clock::now());
}

bool fill_random(std::span<std::uint8_t> buffer) {
  return fill_os_random(buffer);
}

std::string sanitize_text(std::string_view text, std::uint64_t max_chars) {
  std::string out;
  std::uint64_t kept = 0;
  // The callback counts after it appends, so without this test a limit of 0 would let one
  // character out.
  if (max_chars == 0) return out;
  for_each_char_lossy(text, [&](char32_t c) {
    // Control characters are dropped without being counted: "a", a line feed and "b" with a limit
    // of 2 give "ab".
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    append_utf8(out, c);
    return ++kept < max_chars;
  });
  return out;
}

std::string format_hex_byte(std::uint8_t byte) {
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string{kHex[byte >> 4], kHex[byte & 0x0F]};
}

bool name_differs(std::string_view given, std::string_view item) {
  return given != item;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  // Besides settling unequal lengths early, this keeps b[i] in range in the loop.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string hex_encode_32(std::span<const std::uint8_t, 32> bytes) {
  return hex_encode(bytes);
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) out += format_hex_byte(b);
  return out;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool decode_hex(std::string_view hex, std::span<std::uint8_t> out) {
  // The size test keeps both digit reads in range. Empty text into an empty span passes and
  // succeeds.
  if (hex.size() != 2 * out.size()) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = hex_digit_value(hex[2 * i]);
    const int low = hex_digit_value(hex[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    // The first digit is the high half: "3f" gives 3 << 4 | 15, which is 63.
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 2);
  // A failure drops the partly filled vector, so the caller gets all the bytes or none. Empty text
  // gives an empty vector, not nullopt.
  if (!decode_hex(text, out)) return std::nullopt;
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
  // Five characters with a limit of 2 skip 3; a text within the limit skips none.
  std::size_t skip = total > max_chars ? total - max_chars : 0;
  std::size_t pos = 0;
  while (skip > 0 && pos < text.size()) {
    const Utf8Char c = decode_utf8_char(text, pos);
    // Must step exactly as for_each_char_lossy does, since `total` was counted by that walk; a
    // different step would leave the wrong number of characters.
    pos += c.valid ? c.length : 1;
    --skip;
  }
  return first_chars(text.substr(pos), max_chars);
}

bool has_control_character(std::string_view text) {
  bool found = false;
  for_each_char_lossy(text, [&](char32_t c) {
    // Overwritten for each character, so the walk has to stop at the first hit or a later ordinary
    // character would clear it.
    found = c < 0x20 || (c >= 0x7F && c <= 0x9F);
    return !found;
  });
  return found;
}

}  // namespace fv
