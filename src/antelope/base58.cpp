/*
 * Converts between bytes and base58 text by treating the input as one big number and changing its
 * base digit by digit. Both directions count the leading zeros first, since a number cannot carry
 * them, convert the rest in a buffer filled from its end, and put the zeros back in front. No
 * checksum is handled here.
 */
#include "src/antelope/base58.h"

#include <array>

namespace fv {
namespace {

constexpr char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Digit value of each byte, -1 for bytes outside the alphabet.
constexpr std::array<std::int8_t, 256> make_digit_table() {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 58; ++i)
    table[static_cast<std::uint8_t>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr auto kDigits = make_digit_table();

}  // namespace

std::string base58_encode(std::span<const std::uint8_t> data) {
  std::size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) ++zeros;

  // Base-58 digits, most significant first; log(256)/log(58) < 1.38.
  std::vector<std::uint8_t> digits((data.size() - zeros) * 138 / 100 + 1, 0);
  std::size_t used = 0;  // digits in use, counted from the end
  for (std::size_t i = zeros; i < data.size(); ++i) {
    unsigned carry = data[i];
    std::size_t n = 0;
    // Multiplies the number so far by 256 and adds the byte. Bytes 01 00: the first leaves digit
    // 1, the second makes 256 = 4 * 58 + 24, so the digits 4, 24 print as "5R". The n < used test
    // keeps going when carry is 0 but higher digits still need multiplying.
    for (auto it = digits.rbegin(); (carry != 0 || n < used) && it != digits.rend(); ++it, ++n) {
      carry += 256u * *it;
      *it = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    used = n;
  }

  std::string out(zeros, '1');
  out.reserve(zeros + used);
  for (std::size_t i = digits.size() - used; i < digits.size(); ++i)
    out.push_back(kAlphabet[digits[i]]);
  return out;
}

std::optional<std::vector<std::uint8_t>> base58_decode(std::string_view text) {
  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;

  // Base-256 bytes, most significant first; log(58)/log(256) < 0.74.
  std::vector<std::uint8_t> bytes((text.size() - ones) * 74 / 100 + 1, 0);
  std::size_t used = 0;
  for (std::size_t i = ones; i < text.size(); ++i) {
    // The cast matters where char is signed: a non-ASCII byte would otherwise be a negative index.
    const int digit = kDigits[static_cast<std::uint8_t>(text[i])];
    if (digit < 0) return std::nullopt;
    unsigned carry = static_cast<unsigned>(digit);
    std::size_t n = 0;
    for (auto it = bytes.rbegin(); (carry != 0 || n < used) && it != bytes.rend(); ++it, ++n) {
      carry += 58u * *it;
      *it = static_cast<std::uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    used = n;
  }

  std::vector<std::uint8_t> out(ones, 0);
  out.insert(out.end(), bytes.end() - static_cast<std::ptrdiff_t>(used), bytes.end());
  return out;
}

bool is_base58_text(std::string_view text) {
  for (char c : text) {
    if (kDigits[static_cast<std::uint8_t>(c)] < 0) return false;
  }
  return true;
}

}  // namespace fv
