// Small shared helpers: clock, OS randomness, text filtering and hex. UTF-8 and white space
// come from utf8.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/antelope/utf8.h"

namespace fv {

std::uint64_t unix_time_now();
// The operating system's random source; false when it failed (the bytes are then unusable).
bool fill_random(std::span<std::uint8_t> buffer);
std::string sanitize_text(std::string_view text, std::uint64_t max_chars);
std::string format_hex_byte(std::uint8_t byte);
bool name_differs(std::string_view given, std::string_view item);
// The text with "A"-"Z" turned to "a"-"z"; every other byte as it was.
std::string ascii_lower(std::string_view text);
// Equal with the ASCII letters compared without regard to case; every other byte exactly.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);
std::string hex_encode_32(std::span<const std::uint8_t, 32> bytes);
// Two lower-case hex digits per byte.
std::string hex_encode(std::span<const std::uint8_t> bytes);
// Hex digits of either case to bytes; none for an odd length or any other character.
std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text);

// Whole seconds since the Unix epoch at `when`; 0 for any time before it.
std::uint64_t whole_unix_seconds(std::chrono::system_clock::time_point when);

// The value of one hexadecimal digit (either case); -1 for any other character.
int hex_digit_value(char c);
// Exactly 2 × out.size() hexadecimal digits into `out`; false (with `out` partly written) on any
// other text.
bool decode_hex(std::string_view hex, std::span<std::uint8_t> out);

// The first `max_chars` characters of the text, always valid UTF-8: each byte that does not
// start a valid sequence becomes U+FFFD and counts as one character. Used to echo untrusted
// input inside messages.
std::string first_chars(std::string_view text, std::size_t max_chars);
// The last `max_chars` characters, built as first_chars builds.
std::string last_chars(std::string_view text, std::size_t max_chars);

// The number of characters; each byte that does not start a valid sequence counts as one.
std::size_t utf8_char_count(std::string_view text);

// True when a character below U+0020 or from U+007F to U+009F stands in the text.
bool has_control_character(std::string_view text);

}  // namespace fv
