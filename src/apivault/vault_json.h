// The sealed plaintext: the entries as one compact JSON array, written and read without any
// copy of a secret outside wiped storage (a general JSON library keeps token copies of its own).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/src/secret.h"
#include "src/apivault/vault_entry.h"

namespace fv {

// The JSON string literal of a text with standard escapes, appended in wiped storage.
void append_json_string(SecretString& out, std::string_view text);

// [{"label":…,"provider":…,"secret":…},…] with standard JSON string escapes.
SecretString vault_entries_json(const std::vector<VaultEntry>& entries);

// Any JSON text whose value is an array. Each element gives one entry from its text members
// "label", "provider" and "secret" (a missing or non-text member, or an element that is no
// object, gives empty texts). None when the text is not JSON or not an array.
std::optional<std::vector<VaultEntry>> parse_vault_entries_json(std::string_view text);

}  // namespace fv
