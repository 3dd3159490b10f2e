// Recognises text that looks like a well-known provider's secret API key, or the begin line of
// a PEM private key. A find carries only the key's public prefix and, for long keys, its last
// four characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fv {

struct KeyFinding {
  std::string preview;
  std::string provider;
  std::uint64_t line = 0;  // 1-based
  bool operator==(const KeyFinding&) const = default;
};

inline constexpr std::string_view kPemProvider = "Private key (PEM)";

// Finds in line order and, within a line, in position order.
std::vector<KeyFinding> find_key_like_text(std::string_view text);

// A word this long in a name is taken for a key pasted where its name belongs.
inline constexpr std::size_t kKeyLikeWordBytes = 24;

// Whether a name given to a key looks like a key itself: a find of find_key_like_text, or a word
// (split on white space and spaces) of kKeyLikeWordBytes bytes or more.
bool name_looks_like_key(std::string_view name);

inline constexpr std::string_view kNameLooksLikeKey =
    "that looks like the key itself — never paste a key here, just a name for it";

}  // namespace fv
