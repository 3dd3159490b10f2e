// Chain names, authorities and the binary pieces of an eosio::updateauth action, plus the
// field readers that turn a malformed chain-info reply into a BadChainInfo error.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/src/result.h"
#include "src/antelope/public_key.h"

namespace fv {

// An account, permission or action name in its 64-bit chain encoding.
using ChainName = std::uint64_t;

struct KeyWeight {
  PublicKey key;
  std::uint16_t weight = 0;
  bool operator==(const KeyWeight&) const = default;
};

struct PermissionLevelWeight {
  ChainName actor = 0;
  ChainName permission = 0;
  std::uint16_t weight = 0;
  bool operator==(const PermissionLevelWeight&) const = default;
};

struct WaitWeight {
  std::uint32_t wait_sec = 0;
  std::uint16_t weight = 0;
  bool operator==(const WaitWeight&) const = default;
};

struct Authority {
  std::uint32_t threshold = 0;
  std::vector<KeyWeight> keys;
  std::vector<PermissionLevelWeight> accounts;
  std::vector<WaitWeight> waits;
  bool operator==(const Authority&) const = default;
};

// 1 to 12 characters of ".", "1"-"5", "a"-"z", not ending with ".".
Result<ChainName, ChainError> parse_chain_name(std::string_view text);

// A BadChainInfo error with the given message.
ChainError bad_chain_info(std::string message);

// The bytes of an unsigned integer, least significant first, appended to `out`.
template <class T>
void write_le(std::vector<std::uint8_t>& out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
}

// Unsigned LEB128, appended to `out`.
void write_varuint32(std::vector<std::uint8_t>& out, std::uint32_t value);

// The action data of eosio::updateauth; the lists are written in the order they hold.
std::vector<std::uint8_t> pack_updateauth_data(ChainName account, ChainName permission,
                                               ChainName parent, const Authority& auth);

// Exactly 64 hex digits (any case) once white space is trimmed.
Result<std::array<std::uint8_t, 32>, ChainError> parse_hex_32(std::string_view text);

// The string member `key` of a JSON object; "missing {key}" when absent or not a string.
Result<std::string, ChainError> require_str_field(const nlohmann::json& object,
                                                  std::string_view key);

// "bad time {}" with the first 30 characters of the time text.
ChainError make_bad_time_error(std::string_view time_text);

Result<std::string_view, ChainError> require_time_piece(std::optional<std::string_view> piece,
                                                        std::string_view time_text);

template <class N>
Result<N, ChainError> require_time_number(std::optional<N> number, std::string_view time_text) {
  if (!number) return fail(make_bad_time_error(time_text));
  return *number;
}

}  // namespace fv
