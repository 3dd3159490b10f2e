// Small shared helpers: clock, OS randomness, text filtering and hex.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace fv {

std::uint64_t unix_time_now();
bool fill_random(std::span<std::uint8_t> buffer);
std::string sanitize_text(std::string_view text, std::uint64_t max_chars);
std::string format_hex_byte(std::uint8_t byte);
bool name_differs(std::string_view given, std::string_view item);
std::string hex_encode_32(std::span<const std::uint8_t, 32> bytes);

// Whole seconds since the Unix epoch at `when`; 0 for any time before it.
std::uint64_t whole_unix_seconds(std::chrono::system_clock::time_point when);

// The text without Unicode white space (ASCII blanks, tab, CR, LF, NBSP, ...) at either end.
// Bytes that are not valid UTF-8 are never trimmed.
std::string_view trim_white_space(std::string_view text);

bool is_valid_utf8(std::string_view text);

// The first `max_chars` characters of the text, always valid UTF-8: each byte that does not
// start a valid sequence becomes U+FFFD and counts as one character. Used to echo untrusted
// input inside messages.
std::string first_chars(std::string_view text, std::size_t max_chars);

namespace detail {
// getentropy's shape; fill_random always uses getentropy, tests pass their own source.
using EntropySource = int (*)(void* buffer, std::size_t length);
bool fill_random_from(std::span<std::uint8_t> buffer, EntropySource source);
}  // namespace detail

}  // namespace fv
