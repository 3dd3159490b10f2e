/*
 * Decides whether the YubiKey's key alone can meet an account's owner threshold, and prepares the
 * hand-run command that adds it when it cannot. Both entry points take a get_account reply already
 * fetched and touch no shared state. The enrolment report runs the signer check first and goes on
 * to build a command only when that check fails. An unusable reply comes back as a failed Result,
 * while an owner that must be changed by hand comes back as a normal report carrying a note and no
 * command.
 */
#include "src/rotate/owner_check.h"

#include <cstdint>
#include <limits>

#include "src/antelope/account_read.h"
#include "src/base/utf8.h"
#include "src/rotate/authority.h"

namespace fv {
namespace {

constexpr std::size_t kShortKeyLimit = 22;

// Long key texts as "first 14…last 6".
std::string shorten_key_text(const std::string& text) {
  // Sizes are bytes. A 22-character text stays whole, while 23 characters become 14 + 6 with an
  // ellipsis between them. The early return also keeps `text.size() - 6` from wrapping on very
  // short texts.
  if (text.size() <= kShortKeyLimit) return text;
  return text.substr(0, 14) + "…" + text.substr(text.size() - 6);
}

bool non_empty_array(const nlohmann::json& object, std::string_view key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_array() && !it->empty();
}

// The first 64 elements of required_auth.keys, or none when it is not an array.
std::vector<const nlohmann::json*> owner_key_entries(const nlohmann::json& required_auth) {
  // The pointers refer into `required_auth`, so the reply must outlive the returned vector.
  std::vector<const nlohmann::json*> out;
  const auto keys = required_auth.find("keys");
  if (keys == required_auth.end() || !keys->is_array()) return out;
  for (const nlohmann::json& entry : *keys) {
    if (out.size() == kMaxOwnerKeysChecked) break;
    out.push_back(&entry);
  }
  return out;
}

}  // namespace

// Adds up the weights of the key entries equal to the signer and compares the sum with the
// threshold. Other keys, accounts and waits count for nothing, because the question is whether the
// YubiKey can sign for owner unaided. With threshold 2 and a signer weight of 1 the answer is the
// "needs weight 2" message.
Result<void, std::string> check_signer_on_owner(const nlohmann::json& reply,
                                                const PublicKey& signer) {
  const auto owner = find_permission(reply, "owner");
  if (!owner) return fail(std::string("account has no owner permission"));
  const auto auth = owner->find("required_auth");
  if (auth == owner->end()) return fail(std::string("owner has no required_auth"));
  const auto threshold = unsigned_member(*auth, "threshold");
  if (!threshold) return fail(std::string("owner has no threshold"));

  std::uint64_t weight = 0;
  if (auth->is_object()) {
    for (const nlohmann::json* entry : owner_key_entries(*auth)) {
      // An entry that is malformed, does not parse or has no readable weight is skipped instead of
      // failing the check: somebody else's odd key does not change what the signer can do.
      if (!entry->is_object()) continue;
      const auto key = entry->find("key");
      if (key == entry->end() || !key->is_string()) continue;
      const auto parsed = parse_public_key(key->get_ref<const std::string&>());
      if (!parsed.ok() || !(*parsed == signer)) continue;
      const auto w = unsigned_member(*entry, "weight");
      if (!w) continue;
      // The sum is pinned at the maximum on overflow. Left wrapped, the maximum plus 1 would
      // become 0 and the signer would be reported as absent from owner.
      if (__builtin_add_overflow(weight, *w, &weight)) {
        weight = std::numeric_limits<std::uint64_t>::max();
      }
    }
  }
  // Tested before the threshold, so a signer listed with weight 0 gets this message too, and a
  // threshold of 0 does not let an absent key through.
  if (weight == 0) {
    return fail("the YubiKey plugged in (" + shorten_key_text(format_public_key(signer)) +
                ") is not on this account's owner permission — plug in the YubiKey you enrolled "
                "on owner");
  }
  if (weight < *threshold) {
    return fail("owner now needs weight " + std::to_string(*threshold) + " but the YubiKey has " +
                std::to_string(weight) + " — it can no longer sign for owner alone");
  }
  return {};
}

EnrollReport make_enroll_refusal(std::vector<std::string> owner_keys, std::string message) {
  EnrollReport report;
  report.owner_keys = std::move(owner_keys);
  report.note = std::move(message);
  report.enrolled = false;
  return report;
}

Result<EnrollReport, std::string> build_enroll_report(const nlohmann::json& reply,
                                                      std::string_view account,
                                                      const PublicKey& signer) {
  if (!is_valid_account_name(account)) return fail(std::string("not a valid account name"));
  // `find` runs only on an object; the condition below repeats the type test before `name` is
  // dereferenced.
  const auto name = reply.is_object() ? reply.find("account_name") : reply.end();
  if (!reply.is_object() || name == reply.end() || !name->is_string() ||
      name->get_ref<const std::string&>() != account) {
    return fail(std::string("chain response is for a different account"));
  }
  const auto owner = find_permission(reply, "owner");
  if (!owner) return fail(std::string("account has no owner permission"));
  const auto auth_it = owner->find("required_auth");
  if (auth_it == owner->end()) return fail(std::string("owner has no required_auth"));
  const nlohmann::json& auth = *auth_it;

  struct Entry {
    std::string text;
    std::uint64_t weight = 0;
  };
  std::vector<Entry> entries;
  std::vector<std::string> owner_keys;
  if (auth.is_object()) {
    for (const nlohmann::json* entry : owner_key_entries(auth)) {
      Entry e;
      const auto key = entry->is_object() ? entry->find("key") : entry->end();
      const bool has_text = entry->is_object() && key != entry->end() && key->is_string();
      // An entry without key text is still listed, as "?", so the operator sees that something is
      // there. A weight that cannot be read becomes 0.
      e.text = sanitize_text(has_text ? key->get_ref<const std::string&>() : std::string("?"),
                             kOwnerKeyTextChars);
      e.weight = unsigned_member(*entry, "weight").value_or(0);
      owner_keys.push_back(normalize_key_text(e.text));
      entries.push_back(std::move(e));
    }
  }

  // Only success matters here; the reason for a failure is dropped, as the checks below give the
  // operator a more specific one.
  if (check_signer_on_owner(reply, signer).ok()) {
    EnrollReport report;
    report.owner_keys = std::move(owner_keys);
    report.enrolled = true;
    return report;
  }

  // The signer is added with weight 1, which suffices alone only against a threshold of 1. A
  // missing threshold is refused here as well.
  if (unsigned_member(auth, "threshold") != std::optional<std::uint64_t>(1)) {
    return make_enroll_refusal(std::move(owner_keys),
                               "this owner is multi-signature (threshold above 1) — enroll the "
                               "YubiKey with your co-signers by hand");
  }
  // updateauth replaces the whole authority, and the one built below has empty account and wait
  // lists, so existing ones would be lost.
  if (auth.is_object() && (non_empty_array(auth, "accounts") || non_empty_array(auth, "waits"))) {
    return make_enroll_refusal(std::move(owner_keys),
                               "this owner delegates to other accounts or waits — enroll the "
                               "YubiKey by hand so nothing is dropped");
  }
  std::vector<KeyWeight> kept;
  for (const Entry& e : entries) {
    const auto key = parse_public_key(e.text);
    // One unparsable key stops the whole command, since leaving it out would remove that key from
    // owner.
    if (!key.ok()) {
      return make_enroll_refusal(std::move(owner_keys),
                                 "this owner holds a key type Ferrovantis can't re-sign safely "
                                 "(e.g. WebAuth) — enroll by hand");
    }
    // Guards the narrowing cast below: 65535 still fits in 16 bits, whereas 65536 would turn into
    // 0.
    if (e.weight > 0xFFFF) {
      return make_enroll_refusal(std::move(owner_keys), "unexpected key weight on owner");
    }
    // The signer check has already failed and the threshold is 1, so a signer found here has
    // weight 0. Appending it again would list the same key twice.
    if (*key == signer) {
      return make_enroll_refusal(
          std::move(owner_keys),
          "the YubiKey is on owner but without enough weight — fix its weight by hand");
    }
    kept.push_back(KeyWeight{*key, static_cast<std::uint16_t>(e.weight)});
  }
  kept.push_back(KeyWeight{signer, 1});
  auto authority = build_safe_authority(std::move(kept), {}, {});
  if (!authority.ok()) return fail(format_chain_error(authority.error()));

  nlohmann::json action = nlohmann::json::object();
  action["account"] = std::string(account);
  action["auth"] = authority_to_json(*authority);
  action["parent"] = "";
  action["permission"] = "owner";
  EnrollReport report;
  report.owner_keys = std::move(owner_keys);
  // The single quotes keep the JSON, with its own double quotes, as one shell argument. The action
  // is authorised by the account's present owner permission.
  report.command =
      "proton action eosio updateauth '" + action.dump() + "' " + std::string(account) + "@owner";
  return report;
}

nlohmann::json enroll_report_json(const EnrollReport& report,
                                  const std::optional<PublicKey>& signer) {
  // Absent optionals are written as null, so the console finds the same set of keys in each
  // report.
  nlohmann::json out = nlohmann::json::object();
  out["command"] = report.command ? nlohmann::json(*report.command) : nlohmann::json(nullptr);
  out["enrolled"] = report.enrolled;
  out["note"] = report.note ? nlohmann::json(*report.note) : nlohmann::json(nullptr);
  out["ok"] = true;
  out["owner_keys"] = report.owner_keys;
  out["signer"] = signer ? nlohmann::json(format_public_key(*signer)) : nlohmann::json(nullptr);
  return out;
}

}  // namespace fv
