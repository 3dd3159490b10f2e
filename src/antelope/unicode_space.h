// Splitting operator and file input at Unicode white space.
#pragma once

#include <string_view>
#include <vector>

namespace fv {

// Pieces between runs of Unicode white space and `extra` separators; empty pieces are skipped.
std::vector<std::string_view> split_on_unicode_space(std::string_view text, char extra);

}  // namespace fv
