/*
 * Works out what a rotation will write and what the account should look like afterwards, from one
 * chain reply and without sending anything. The new authorities are applied to a copy of the
 * reply, and that copy is read by the same function as the original, which gives two fingerprints
 * that can be compared. Their difference becomes the adding and removing lines, while the
 * difference between baseline and present state supplies the manual ones. A failed check or
 * reading returns an error instead of a partial plan.
 */
#include "src/rotate/rotation_plan.h"

#include <algorithm>

#include "src/antelope/account_read.h"
#include "src/guard/rotation_settings.h"
#include "src/rotate/authority.h"
#include "src/rotate/owner_check.h"

namespace fv {
namespace {

constexpr std::string_view kMinusSign = "\xE2\x88\x92";  // U+2212

// A change line about neither owner nor active, once its sign is skipped.
bool is_manual_line(std::string_view line) {
  for (;;) {
    if (line.starts_with("+") || line.starts_with(" ")) {
      line.remove_prefix(1);
    } else if (line.starts_with(kMinusSign)) {
      // The sign takes three bytes in UTF-8, so it is removed by its length and not as one
      // character.
      line.remove_prefix(kMinusSign.size());
    } else {
      break;
    }
  }
  // The trailing space matters: a custom permission called "owner2" must still count as manual
  // work.
  return !line.starts_with("owner ") && !line.starts_with("active ");
}

// Builds an authority from keys alone. The account and wait lists are empty, so whatever the old
// permission delegated to disappears with the rotation.
Result<Authority, std::string> safe_key_authority(std::vector<KeyWeight> keys) {
  auto authority = build_safe_authority(std::move(keys), {}, {});
  if (!authority.ok()) return fail(format_chain_error(authority.error()));
  return std::move(*authority);
}

}  // namespace

Result<RotationPlan, std::string> plan_rotation(const nlohmann::json& reply,
                                                std::string_view account, const PublicKey& signer,
                                                const std::vector<PublicKey>& backups,
                                                const std::optional<Fingerprint>& baseline) {
  if (!is_valid_account_name(account)) return fail(std::string("not a valid account name"));
  const auto name = reply.is_object() ? reply.find("account_name") : reply.end();
  // Refused before anything is derived, since the plan would otherwise mix one account's
  // permissions with another's name.
  if (!reply.is_object() || name == reply.end() || !name->is_string() ||
      name->get_ref<const std::string&>() != account) {
    return fail(std::string("chain response is for a different account — refusing"));
  }
  if (backups.empty()) return fail(std::string("no backup keys configured"));
  if (backups.size() > kMaxBackupKeys) {
    return fail("at most " + std::to_string(kMaxBackupKeys) + " backup keys");
  }
  if (std::find(backups.begin(), backups.end(), signer) != backups.end()) {
    return fail(std::string("a backup key must differ from the signing YubiKey"));
  }
  // The transaction is to be signed by this key alone, so it must meet the present owner threshold
  // by itself.
  if (auto on_owner = check_signer_on_owner(reply, signer); !on_owner.ok()) {
    return fail(on_owner.error());
  }

  RotationPlan plan;
  plan.account = std::string(account);
  // With signer S and backups A and B, owner receives S, A and B and active receives A and B, each
  // with weight 1. The signing YubiKey thus keeps owner but is not put on active.
  std::vector<KeyWeight> owner_keys{KeyWeight{signer, 1}};
  std::vector<KeyWeight> active_keys;
  for (const PublicKey& key : backups) {
    owner_keys.push_back(KeyWeight{key, 1});
    active_keys.push_back(KeyWeight{key, 1});
  }
  auto owner = safe_key_authority(std::move(owner_keys));
  if (!owner.ok()) return fail(owner.error());
  plan.owner = std::move(*owner);
  // A missing active permission is left missing; `plan.active` stays empty and owner alone is
  // planned.
  if (find_permission(reply, "active")) {
    auto active = safe_key_authority(std::move(active_keys));
    if (!active.ok()) return fail(active.error());
    plan.active = std::move(*active);
  }

  auto current = read_authority(reply);
  if (!current.ok()) return fail(current.error());

  // Permissions other than owner and active keep their present content in the copy, so they belong
  // to the expected fingerprint as they are now.
  nlohmann::json changed = reply;
  auto perms = changed.find("permissions");
  if (perms != changed.end() && perms->is_array()) {
    for (nlohmann::json& perm : *perms) {
      if (!perm.is_object()) continue;
      const auto perm_name = perm.find("perm_name");
      if (perm_name == perm.end() || !perm_name->is_string()) continue;
      const std::string& n = perm_name->get_ref<const std::string&>();
      if (n == "owner") {
        perm["required_auth"] = authority_to_json(plan.owner);
      } else if (n == "active" && plan.active) {
        perm["required_auth"] = authority_to_json(*plan.active);
      }
    }
  }
  auto expected = read_authority(changed);
  if (!expected.ok()) return fail(expected.error());
  plan.expected = std::move(expected->lines);

  // Compares the present state with the expected one, so a key that stays on owner is not
  // announced as a change.
  for (std::string& line : diff_fingerprints(current->lines, plan.expected)) {
    if (line.starts_with(kMinusSign)) {
      plan.removing.push_back(std::move(line));
    } else if (line.starts_with("+")) {
      plan.adding.push_back(std::move(line));
    }
  }
  // What the rotation leaves beyond the limit cannot be listed: say that more exists.
  for (const std::string& note : expected->beyond_limit) plan.manual.push_back("+ " + note);
  // Compares the sealed baseline with the present state. Owner and active lines are left out
  // because the rotation rewrites both; changes to other permissions remain for the operator.
  // Without a baseline there is nothing to compare.
  if (baseline) {
    for (std::string& line : diff_fingerprints(*baseline, current->lines)) {
      if (is_manual_line(line)) plan.manual.push_back(std::move(line));
    }
  }
  return plan;
}

nlohmann::json rotation_preview_json(const RotationPlan& plan) {
  nlohmann::json out = nlohmann::json::object();
  out["adding"] = plan.adding;
  out["manual"] = plan.manual;
  out["ok"] = true;
  out["removing"] = plan.removing;
  return out;
}

}  // namespace fv
