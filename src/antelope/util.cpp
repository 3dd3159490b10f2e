#include "src/antelope/util.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>

namespace fv {
namespace {

constexpr std::size_t kEntropyChunk = 256;  // getentropy's per-call limit

// Length of the valid UTF-8 sequence at `pos` with its scalar value in `cp`, or 0 when the bytes
// there are not one (overlong forms, surrogates and values above U+10FFFF are invalid).
std::size_t decode_utf8(std::string_view s, std::size_t pos, char32_t& cp) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  std::size_t len;
  char32_t min;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() - pos < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

void append_utf8(std::string& out, char32_t c) {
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

// Walks the text character by character; invalid bytes come out one at a time as U+FFFD.
template <class F>
void for_each_char_lossy(std::string_view text, F&& visit) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = 0;
    std::size_t len = decode_utf8(text, pos, cp);
    if (len == 0) {
      cp = 0xFFFD;
      len = 1;
    }
    pos += len;
    if (!visit(cp)) return;
  }
}

}  // namespace

std::uint64_t whole_unix_seconds(std::chrono::system_clock::time_point when) {
  const auto since = when.time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::uint64_t unix_time_now() {
  return whole_unix_seconds(std::chrono::system_clock::now());
}

namespace detail {
bool fill_random_from(std::span<std::uint8_t> buffer, EntropySource source) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const std::size_t n = std::min(kEntropyChunk, buffer.size() - done);
    if (source(buffer.data() + done, n) != 0) return false;
    done += n;
  }
  return true;
}
}  // namespace detail

bool fill_random(std::span<std::uint8_t> buffer) {
  return detail::fill_random_from(buffer, &::getentropy);
}

std::string sanitize_text(std::string_view text, std::uint64_t max_chars) {
  std::string out;
  std::uint64_t kept = 0;
  if (max_chars == 0) return out;
  for_each_char_lossy(text, [&](char32_t c) {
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

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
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

std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = digit(text[i]);
    const int low = digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  char32_t cp = 0;
  while (!text.empty()) {
    const std::size_t len = decode_utf8(text, 0, cp);
    if (len == 0 || !is_white_space(cp)) break;
    text.remove_prefix(len);
  }
  while (!text.empty()) {
    // The last character starts at most 4 bytes from the end.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const std::size_t len = decode_utf8(text, start, cp);
    if (len == 0 || start + len != text.size() || !is_white_space(cp)) break;
    text.remove_suffix(len);
  }
  return text;
}

bool is_valid_utf8(std::string_view text) {
  char32_t cp = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t len = decode_utf8(text, pos, cp);
    if (len == 0) return false;
    pos += len;
  }
  return true;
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
  std::size_t skip = total > max_chars ? total - max_chars : 0;
  std::size_t pos = 0;
  while (skip > 0 && pos < text.size()) {
    char32_t cp = 0;
    const std::size_t len = decode_utf8(text, pos, cp);
    pos += len == 0 ? 1 : len;
    --skip;
  }
  return first_chars(text.substr(pos), max_chars);
}

bool has_control_character(std::string_view text) {
  bool found = false;
  for_each_char_lossy(text, [&](char32_t c) {
    found = c < 0x20 || (c >= 0x7F && c <= 0x9F);
    return !found;
  });
  return found;
}

}  // namespace fv
