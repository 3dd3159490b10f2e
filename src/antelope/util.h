// Small shared helpers: clock, OS randomness, text filtering and hex.
#pragma once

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

}  // namespace fv
