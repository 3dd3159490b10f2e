// Recognises text that looks like a well-known provider's secret API key, or the begin line of
// a PEM private key. A find carries only the key's public prefix and, for long keys, its last
// four characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fv {

enum class KeyCharset : std::uint8_t {
  LettersDigits = 0,
  LettersDigitsDashUnderscore = 1,
  LettersDigitsUnderscore = 2,
  CapitalsDigits = 3,
};

struct ProviderPattern {
  std::string_view provider;
  std::string_view prefix;
  std::uint64_t min_len;
  std::uint64_t max_len;  // 0: no upper limit
  KeyCharset charset;
};

struct KeyFinding {
  std::string preview;
  std::string provider;
  std::uint64_t line = 0;  // 1-based
  bool operator==(const KeyFinding&) const = default;
};

inline constexpr std::string_view kPemProvider = "Private key (PEM)";

// The 22 rows, in the order they are tried.
std::span<const ProviderPattern> provider_patterns();

// ASCII letters, digits, '_' and '-'.
bool is_identifier_byte(unsigned char byte);

// Finds in line order and, within a line, in position order.
std::vector<KeyFinding> find_key_like_text(std::string_view text);

}  // namespace fv
