// The console page as embedded at build time, with its token marker still in place.
#pragma once

#include <string_view>

namespace fv {

std::string_view console_page_source();

}  // namespace fv
