/*
 * Checks that the TLV parser returns items in order and stops quietly at the first malformed one,
 * keeping those already read. Items are copied into plain vectors so that whole lists can be
 * compared by value.
 */
#include <gtest/gtest.h>

#include "src/yubikey/tlv.h"
#include "tests/yubikey/test_bytes.h"

namespace fv {
namespace {

using test::hex;

struct Item {
  std::uint8_t tag;
  std::vector<std::uint8_t> value;
  bool operator==(const Item&) const = default;
};

std::vector<Item> items_of(const std::vector<std::uint8_t>& bytes) {
  std::vector<Item> out;
  for (const TlvItem& item : parse_tlv(bytes)) {
    out.push_back({item.tag, {item.value.begin(), item.value.end()}});
  }
  return out;
}

TEST(ParseTlv, Table) {
  struct Case {
    const char* input;
    std::vector<Item> expected;
  };
  // "01 05 11" promises five bytes but holds one, so nothing comes out; a bad length after a good
  // item (86 83) loses just the tail. The length form 81 is accepted even for one byte.
  const std::vector<Case> cases = {
      {"", {}},
      {"01", {}},
      {"01 01 11 02 02 03 03", {{0x01, {0x11}}, {0x02, {0x03, 0x03}}}},
      {"01 05 11", {}},
      {"7C 80 00", {}},
      {"01 01 11 86 83 00 00 41", {{0x01, {0x11}}}},
      {"01 00", {{0x01, {}}}},
      {"81 81 01 AA", {{0x81, {0xAA}}}},
      {"01 81", {}},
      {"01 82 00", {}},
      // A tag with its low five bits set is still one byte.
      {"1F 01 22", {{0x1F, {0x22}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(items_of(hex(c.input)), c.expected) << c.input;
}

TEST(ParseTlv, TwoByteLength) {
  // 82 announces two length bytes: 0x0043 is 67, the number of bytes the loop adds.
  std::vector<std::uint8_t> bytes = hex("04 82 00 43");
  for (int i = 0; i < 67; ++i) bytes.push_back(static_cast<std::uint8_t>(i));
  const auto items = parse_tlv(bytes);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].tag, 0x04);
  EXPECT_EQ(items[0].value.size(), 67u);
  EXPECT_EQ(items[0].value[66], 66);
}

}  // namespace
}  // namespace fv
