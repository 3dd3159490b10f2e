// Byte-wise text comparisons with the ASCII letters folded.
#pragma once

#include <string>
#include <string_view>

namespace fv {

// The text with "A"-"Z" turned to "a"-"z"; every other byte as it was.
std::string ascii_lower(std::string_view text);
// Equal with the ASCII letters compared without regard to case; every other byte exactly.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace fv
