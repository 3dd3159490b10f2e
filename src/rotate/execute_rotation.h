// Carrying out an allowed rotation: fresh reads of the signer, the account and the chain, the
// plan, the packed updateauth transaction signed on the YubiKey, and the broadcast.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/src/result.h"
#include "core/src/secret.h"
#include "src/antelope/account_read.h"
#include "src/antelope/http_agent.h"
#include "src/antelope/public_key.h"
#include "src/antelope/transaction.h"
#include "src/guard/fingerprint.h"
#include "src/guard/rotation_outcome.h"
#include "src/rotate/rotation_plan.h"

namespace fv {

inline constexpr std::size_t kGetInfoBodyCap = 262144;
inline constexpr std::size_t kPushErrorBodyCap = 65536;
inline constexpr std::size_t kTransportErrorChars = 80;
inline constexpr std::size_t kRejectionChars = 300;

struct RotationRequest {
  EndpointList endpoints;
  std::string account;
  std::vector<PublicKey> backups;
  std::optional<Fingerprint> baseline;
  std::optional<SecretString> pin;  // none for the watcher, or when the console sent none
  bool testnet = false;
  std::uint8_t slot = 0;
};

// Blocks for the chain calls and the YubiKey; takes no lock and touches no guard state. The
// first failure is returned and nothing is sent.
Result<RotationOutcome, std::string> execute_rotation(const RotationRequest& request);

// The account's get_account reply, or the operator's message: "@{account} does not exist on
// {network}" or "could not read @{account} from the chain — …" ("… fresh from the chain …" with
// `fresh`), also for a reply too large to check in full.
Result<nlohmann::json, std::string> read_account_reply(const HttpAgent& agent,
                                                       const EndpointList& endpoints,
                                                       const std::string& account, bool testnet,
                                                       bool fresh);

// The first get_info reply that parses, endpoint by endpoint; the last endpoint's error else.
Result<nlohmann::json, std::string> fetch_chain_info(const HttpAgent& agent,
                                                     const EndpointList& endpoints);

// The updateauth actions of a plan (active first when planned) packed into a transaction.
Result<std::vector<std::uint8_t>, std::string> pack_rotation_transaction(const ChainInfo& info,
                                                                         const RotationPlan& plan);

// Pushes to each endpoint in turn: a success stops, a rejection stops unless it calls the
// transaction a duplicate (then it counts as sent), transport errors move on.
Result<void, std::string> broadcast_transaction(const HttpAgent& agent,
                                                const EndpointList& endpoints,
                                                const std::string& body);

}  // namespace fv
