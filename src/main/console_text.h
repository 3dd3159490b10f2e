// Small readers and writers shared by every console route: UTF-8 repair, JSON strings, form
// fields and the account of a GET query.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/result.h"
#include "core/src/secret.h"
#include "src/base/utf8.h"

namespace fv {

// Capacity that keeps a string's characters out of the string object itself.
inline constexpr std::size_t kSecretMinCapacity = 32;

// utf8_lossy for text that may be a secret (a PIN, a key, a passphrase): the result is built in
// one buffer that never grows and never sits inside the string object, so moving it hands the
// buffer over and wiping it in place wipes the only copy.
std::string utf8_lossy_secret(std::string_view bytes);

// The JSON string literal of a text. Tab, line feed and carriage return become a space; every
// other control character is escaped as \u00XX so that the result is always valid JSON.
std::string json_string(std::string_view text);
// {"ok":false,"error":<message>}
std::string json_error_body(std::string_view message);

// The decoded value of the first form field called `name`, cut to at most `cap` characters
// (never inside one); none when the body has no such field. Built as utf8_lossy_secret builds,
// and no other copy is left. Only for values that a cut cannot turn into another valid value
// (flags, choices, account names); a value used as typed is read with form_text or form_secret.
std::optional<std::string> form_field(std::string_view body, std::string_view name,
                                      std::size_t cap);

// The limit of a form value read with form_text or form_secret whose rule says how long it may be:
// it bounds memory only, far above every such rule, so a value is trimmed where its rule says so
// and then answered with its rule's own message.
inline constexpr std::size_t kFormFieldMaxChars = 1024;

// The message for a form field longer than its limit: it names the field and the limit.
std::string form_field_too_long(std::string_view name, std::size_t limit);

// A form field whose value is used exactly as typed (a name, a path): none when the body has no
// such field; a value of more than `limit` characters is refused with form_field_too_long, never
// cut.
Result<std::optional<std::string>, std::string> form_text(std::string_view body,
                                                          std::string_view name, std::size_t limit);

// form_text for a value that is a secret (a PIN, a key, a passphrase): it lives only in the
// secret type.
Result<std::optional<SecretString>, std::string> form_secret(std::string_view body,
                                                             std::string_view name,
                                                             std::size_t limit);

// The account named by a GET query ("account=..."), reduced to the characters of account names.
std::optional<std::string> query_account(std::string_view query);

}  // namespace fv
