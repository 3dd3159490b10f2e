// Whether the YubiKey's key can sign for an account's owner permission, and the enrolment report
// that tells the operator how to get it there.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/src/result.h"
#include "src/antelope/public_key.h"

namespace fv {

inline constexpr std::size_t kMaxOwnerKeysChecked = 64;
inline constexpr std::size_t kOwnerKeyTextChars = 160;

// Accepted when the signer's key alone reaches the owner threshold; otherwise the reason.
Result<void, std::string> check_signer_on_owner(const nlohmann::json& reply,
                                                const PublicKey& signer);

struct EnrollReport {
  std::vector<std::string> owner_keys;
  std::optional<std::string> command;  // the hand-run command that adds the YubiKey to owner
  std::optional<std::string> note;     // why no command could be prepared
  bool enrolled = false;
};

EnrollReport make_enroll_refusal(std::vector<std::string> owner_keys, std::string message);

// The enrolment report of a get_account reply for `account`, or the message of a reply that
// cannot be turned into one. Pure: the route reads the chain and copies the signer.
Result<EnrollReport, std::string> build_enroll_report(const nlohmann::json& reply,
                                                      std::string_view account,
                                                      const PublicKey& signer);

// The report as the console shows it: command, enrolled, note, ok, owner_keys, signer.
nlohmann::json enroll_report_json(const EnrollReport& report,
                                  const std::optional<PublicKey>& signer);

}  // namespace fv
