// Reading one account from the chain's RPC endpoints, with failover and a not-found vote.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/antelope/http_agent.h"
#include "src/base/clock.h"

namespace fv {

// Chain RPC base URLs, without a trailing "/", in the order they are tried.
using EndpointList = std::vector<std::string>;

// How deep JSON from outside may nest: a get_account reply and a guard file are a few levels deep;
// far deeper nesting is hostile, and copying or printing such a value recurses once per level.
inline constexpr std::size_t kMaxJsonDepth = 128;

// What is kept of a get_account reply: it bounds memory per read.
inline constexpr std::size_t kAccountReplyCap = 512 * 1024;
// Why a reply cut at that cap is never read as the account's authority.
inline constexpr std::string_view kReplyTooLarge =
    "reply is larger than 512 KiB — more than this program can check in full";

struct AccountFound {
  std::string endpoint;
  nlohmann::json reply;
};
struct AccountNotFound {};
struct AccountUnreachable {
  std::string message;
  // Every endpoint was tried and none gave a response, not even an error: connection failures,
  // time-outs, bodies that broke off. The chain is likely down for every account alike.
  bool no_response = false;
};
// An endpoint answered with a reply for the account, an object naming it, that is JSON as far as
// the cap let it be read, and longer: the account exists, but its authority cannot be checked in
// full.
struct AccountTooLarge {
  std::string endpoint;
};
using AccountRead =
    std::variant<AccountFound, AccountNotFound, AccountUnreachable, AccountTooLarge>;

enum class Network : std::uint8_t { Mainnet = 0, Testnet = 1 };

inline Network network_of(bool testnet) {
  return testnet ? Network::Testnet : Network::Mainnet;
}

// FERROVANTIS_RPC when it is set and not blank, otherwise the network's built-in endpoints.
EndpointList resolve_rpc_endpoints(Network network);

// Why an entry of FERROVANTIS_RPC is not used.
enum class EndpointRefusal {
  NoScheme,     // "rpc.example.net"
  PlainHttp,    // "http://" to a host other than 127.0.0.1 or localhost
  OtherScheme,  // "ftp://", "HTTPS://"
  Malformed,    // "https:", "http://127.0.0.1:port"
};
struct RefusedEndpoint {
  std::string entry;  // trimmed, without its trailing "/"
  EndpointRefusal why;
};
// The endpoints and what was refused on the way, by the rule of parse_rpc_endpoints. `unreadable`
// when the variable is set but not valid text (the built-in endpoints are then used).
struct RpcEndpointSetting {
  EndpointList endpoints;
  std::vector<RefusedEndpoint> refused;
  bool unreadable = false;
};
RpcEndpointSetting check_rpc_endpoints(std::optional<std::string_view> value, Network network);
// The same over the process environment, as resolve_rpc_endpoints reads it.
RpcEndpointSetting rpc_endpoint_setting(Network network);
// The same rule over a given value of FERROVANTIS_RPC (none when unset or not valid UTF-8).
EndpointList parse_rpc_endpoints(std::optional<std::string_view> value, Network network);
// The built-in HTTPS endpoints: three for mainnet, two for testnet.
EndpointList builtin_rpc_endpoints(Network network);
// 6 seconds to connect, 12 in all. A caller keeps one agent for all its chain calls, so they
// share its connections instead of opening one each.
HttpAgent build_chain_agent();
// Endpoints are tried in turn from `start`; the first reply that parses ends the read. A reply
// too large to check counts only when no endpoint gives one that parses; it outweighs not-found
// votes, as a parsed reply does.
AccountRead read_account(const HttpAgent& agent, const EndpointList& endpoints, std::uint64_t start,
                         std::string_view name);

// The watcher's read: the endpoints in its order of the moment, and the head block below which a
// reply is not the chain's current state.
struct ReadPlan {
  std::vector<std::size_t> order;  // indices into the endpoint list, each once
  // The highest head block at which the account was already read: a reply whose
  // "head_block_num" is lower comes from a node behind the chain, and the next endpoint is
  // asked. A reply without one is taken as it is.
  std::uint64_t min_head_block = 0;
};
// What one endpoint did in a read.
enum class EndpointOutcome : std::uint8_t {
  Answered,  // its reply ended the read
  NotFound,  // an error reply that says the account does not exist
  TooLarge,  // the start of the account's own reply, cut at the cap
  Stale,     // a reply from a head block below the plan's
  Failed,    // no response, another error reply, or a body that is no reply
};
struct EndpointTry {
  std::size_t index = 0;
  EndpointOutcome outcome = EndpointOutcome::Failed;
  UptimeClock::duration took{};
};
struct AccountReadReport {
  AccountRead read;
  std::vector<EndpointTry> tries;  // in the order they were made
};
// The read of read_account over the plan's order. A reply behind the plan's head block is never
// the result: when no endpoint gives a current one (nor one too large to check), the read is
// unreachable, and the message names the endpoint behind the chain and its head block.
AccountReadReport read_account_in_order(const HttpAgent& agent, const EndpointList& endpoints,
                                        const ReadPlan& plan, std::string_view name);
// The "head_block_num" of a get_account reply; none when it has none that is a whole number.
std::optional<std::uint64_t> reply_head_block(const nlohmann::json& reply);
// The program's account-name rule: 1 to 12 characters of a-z, 1-5 and '.', not ending in '.'.
bool is_valid_account_name(std::string_view text);
// One of the characters an account name is made of.
bool is_account_name_char(char c);
// A JSON number that is a non-negative integer, whichever way it was stored.
std::optional<std::uint64_t> json_unsigned(const nlohmann::json& value);
// The member `key` of a JSON object read by json_unsigned; none when absent or not an object.
std::optional<std::uint64_t> unsigned_member(const nlohmann::json& object, std::string_view key);
// The permission object named `permission` in a get_account reply, or none.
std::optional<nlohmann::json> find_permission(const nlohmann::json& reply,
                                              std::string_view permission);

}  // namespace fv
