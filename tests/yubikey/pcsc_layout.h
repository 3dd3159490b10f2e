// The virtual cards of the layout this test process runs with.
#pragma once

#include <cstddef>

#include "tests/yubikey/virtual_yubikey.h"

namespace fv::test {

const VirtualCard& card(std::size_t index);
std::size_t card_count();

}  // namespace fv::test
