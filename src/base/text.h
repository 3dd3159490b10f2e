// Byte-wise text comparisons: names compared exactly, and ASCII letters without regard to case.
#pragma once

#include <string>
#include <string_view>

namespace fv {

// True when the two differ in length or in any byte: no trimming, no case folding.
bool name_differs(std::string_view given, std::string_view item);
// The text with "A"-"Z" turned to "a"-"z"; every other byte as it was.
std::string ascii_lower(std::string_view text);
// Equal with the ASCII letters compared without regard to case; every other byte exactly.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace fv
