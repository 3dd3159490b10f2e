// The few Unicode rules the driver needs, without a locale.
#pragma once

#include <string>
#include <string_view>

namespace fv {

// Lower-cases text for ASCII substring matching: invalid UTF-8 and every character whose lower
// case is not ASCII become a non-letter marker byte; characters that lower-case to ASCII letters
// (A–Z, the Kelvin sign, capital I with dot above) become those letters.
std::string fold_to_ascii_lower(std::string_view text);

// The text with every character of the Unicode White_Space property removed; invalid UTF-8 bytes
// are kept as they are.
std::string remove_unicode_white_space(std::string_view text);

// The text without Unicode White_Space characters at either end.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace fv

namespace fv {

bool is_valid_utf8_text(std::string_view text);

}  // namespace fv
