// The signed transaction of a rotation: chain info from get_info, the packed transaction, its
// signing digest and id, and the push_transaction body.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/src/result.h"
#include "src/antelope/account_read.h"
#include "src/antelope/chain_names.h"
#include "src/antelope/public_key.h"

namespace fv {

inline constexpr std::string_view kMainnetChainId =
    "384da888112027f0321850a169f737c33e53b388aad48b5adace4bab97f437e0";
inline constexpr std::string_view kTestnetChainId =
    "71ee83bcf52142d61019d95f9cc5427ba6a0d7ff8accd9e2088ae2abeaf3d3dd";

inline constexpr std::uint32_t kTransactionTtlSecs = 300;
inline constexpr std::uint32_t kMinTransactionTtlSecs = 30;
inline constexpr std::uint32_t kMaxTransactionTtlSecs = 3600;

// The public chain id of a network, 64 lower-case hex digits.
std::string_view public_chain_id(Network network);

struct ChainInfo {
  std::array<std::uint8_t, 32> chain_id{};
  std::uint32_t ref_block_prefix = 0;
  std::uint32_t expiration = 0;  // Unix seconds
  std::uint16_t ref_block_num = 0;
  bool operator==(const ChainInfo&) const = default;
};

// "YYYY-MM-DDTHH:MM:SS[.fff]" as Unix seconds; "bad time {}" otherwise.
Result<std::uint32_t, ChainError> parse_head_block_time(std::string_view text);

// The fields of a get_info reply a transaction needs; expiration = head block time + ttl, held at
// the largest uint32. Every failure is BadChainInfo.
Result<ChainInfo, ChainError> read_chain_info(const nlohmann::json& reply,
                                              std::uint32_t ttl_secs = kTransactionTtlSecs);

// One action authorised by a single permission level.
struct ChainAction {
  ChainName account = 0;
  ChainName name = 0;
  ChainName actor = 0;
  ChainName permission = 0;
  std::vector<std::uint8_t> data;
};

// The packed transaction: header from `info`, no context-free actions, no extensions.
std::vector<std::uint8_t> pack_transaction(const ChainInfo& info,
                                           const std::vector<ChainAction>& actions);

// SHA-256 of the chain id, the packed transaction and 32 zero bytes: what the key signs.
std::array<std::uint8_t, 32> transaction_signing_digest(std::span<const std::uint8_t, 32> chain_id,
                                                        std::span<const std::uint8_t> packed);

// SHA-256 of the packed transaction, as 64 lower-case hex digits.
std::string transaction_id(std::span<const std::uint8_t> packed);

// {"compression":0,"packed_context_free_data":"","packed_trx":hex,"signatures":[signature]}
std::string push_transaction_body(std::span<const std::uint8_t> packed,
                                  std::string_view signature_text);

}  // namespace fv
