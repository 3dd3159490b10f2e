/*
 * Splits a byte buffer into tag and value views in one forward pass; the lookup parses the whole
 * buffer and picks the first match.
 */
#include "src/yubikey/tlv.h"

namespace fv {

std::vector<TlvItem> parse_tlv(std::span<const std::uint8_t> bytes) {
  std::vector<TlvItem> items;
  std::size_t pos = 0;
  // pos never passes the end, so this unsigned difference cannot wrap.
  while (bytes.size() - pos >= 2) {
    const std::uint8_t tag = bytes[pos];
    const std::uint8_t first = bytes[pos + 1];
    pos += 2;
    std::size_t length = 0;
    if (first < 0x80) {
      length = first;
    } else if (first == 0x81) {
      if (bytes.size() - pos < 1) break;
      length = bytes[pos];
      pos += 1;
    } else if (first == 0x82) {
      if (bytes.size() - pos < 2) break;
      // Big-endian: 01 05 gives 261.
      length = (std::size_t{bytes[pos]} << 8) | bytes[pos + 1];
      pos += 2;
    } else {
      break;
    }
    // Compared with what remains, not by adding to pos, before the view is made.
    if (bytes.size() - pos < length) break;
    items.push_back(TlvItem{tag, bytes.subspan(pos, length)});
    pos += length;
  }
  return items;
}

std::optional<std::span<const std::uint8_t>> first_tlv_value(std::span<const std::uint8_t> bytes,
                                                             std::uint8_t tag) {
  for (const TlvItem& item : parse_tlv(bytes)) {
    if (item.tag == tag) return item.value;
  }
  return std::nullopt;
}

}  // namespace fv
