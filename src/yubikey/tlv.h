// Flat BER-TLV reading of PIV replies: one-byte tags, lengths up to two bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace fv {

struct TlvItem {
  std::uint8_t tag = 0;
  std::span<const std::uint8_t> value;  // a view into the parsed buffer
};

// Never fails: reading stops silently at the first malformed or truncated item.
// Constructed values are not descended into; callers parse them again.
std::vector<TlvItem> parse_tlv(std::span<const std::uint8_t> bytes);

// The value of the first item with the tag, if any.
std::optional<std::span<const std::uint8_t>> first_tlv_value(std::span<const std::uint8_t> bytes,
                                                             std::uint8_t tag);

}  // namespace fv
