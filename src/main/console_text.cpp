#include "src/main/console_text.h"

#include <algorithm>
#include <cstdint>

#include "core/src/hex.h"
#include "src/antelope/account_read.h"
#include "src/base/utf8.h"

namespace fv {
std::string utf8_lossy_secret(std::string_view bytes) {
  std::string out;
  // Room for every byte becoming U+FFFD, and never the string's inline buffer.
  out.reserve(std::max<std::size_t>(3 * bytes.size(), kSecretMinCapacity));
  append_utf8_lossy(out, bytes);
  return out;
}

std::string json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    const auto byte = static_cast<std::uint8_t>(c);
    if (c == '\t' || c == '\n' || c == '\r') {
      out.push_back(' ');
    } else if (c == '"') {
      out.append("\\\"");
    } else if (c == '\\') {
      out.append("\\\\");
    } else if (byte < 0x20) {
      out.append("\\u00");
      append_hex_byte(out, byte);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

std::string json_error_body(std::string_view message) {
  return "{\"ok\":false,\"error\":" + json_string(message) + "}";
}

namespace {

// The raw value of the first form field called `name`; none when the body has no such field.
std::optional<std::string_view> raw_form_value(std::string_view body, std::string_view name) {
  std::size_t start = 0;
  while (start <= body.size()) {
    std::size_t amp = body.find('&', start);
    if (amp == std::string_view::npos) amp = body.size();
    const std::string_view pair = body.substr(start, amp - start);
    const std::size_t eq = pair.find('=');
    const std::string_view pair_name = eq == std::string_view::npos ? pair : pair.substr(0, eq);
    if (pair_name == name) {
      return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    }
    start = amp + 1;
  }
  return std::nullopt;
}

// Percent and plus decoding of the whole value into `out`; the body is small, so a value is
// never cut before its characters are counted.
template <class Out>
void decode_form_value(std::string_view raw, Out& out) {
  for (std::size_t i = 0; i < raw.size();) {
    const char c = raw[i];
    if (c == '%' && i + 2 < raw.size() && hex_digit_value(raw[i + 1]) >= 0 &&
        hex_digit_value(raw[i + 2]) >= 0) {
      out.push_back(
          static_cast<char>(hex_digit_value(raw[i + 1]) * 16 + hex_digit_value(raw[i + 2])));
      i += 3;
    } else if (c == '+') {
      out.push_back(' ');
      ++i;
    } else {
      out.push_back(c);
      ++i;
    }
  }
}

// The field's value decoded and read as UTF-8 (each invalid sequence one U+FFFD), in wiped
// storage; none when the body has no such field.
std::optional<SecretString> decoded_form_value(std::string_view body, std::string_view name) {
  const std::optional<std::string_view> raw = raw_form_value(body, name);
  if (!raw) return std::nullopt;
  SecretString decoded;
  decoded.reserve(raw->size());
  decode_form_value(*raw, decoded);
  SecretString value;
  value.reserve(3 * decoded.size());
  append_utf8_lossy(value, decoded.view());
  return value;
}

// The bytes of the first `chars` characters of valid UTF-8 text.
std::size_t prefix_bytes(std::string_view text, std::size_t chars) {
  std::size_t pos = 0;
  for (; pos < text.size() && chars > 0; --chars) pos += decode_utf8_char(text, pos).length;
  return pos;
}

}  // namespace

std::optional<std::string> form_field(std::string_view body, std::string_view name,
                                      std::size_t cap) {
  const std::optional<SecretString> value = decoded_form_value(body, name);
  if (!value) return std::nullopt;
  const std::string_view text = value->view();
  return utf8_lossy_secret(text.substr(0, prefix_bytes(text, cap)));  // valid: the same bytes
}

std::string form_field_too_long(std::string_view name, std::size_t limit) {
  return "field \"" + std::string(name) + "\" is too long (at most " + std::to_string(limit) +
         " characters)";
}

Result<std::optional<std::string>, std::string> form_text(std::string_view body,
                                                          std::string_view name,
                                                          std::size_t limit) {
  auto value = form_secret(body, name, limit);
  if (!value) return fail(std::move(value.error()));
  if (!*value) return std::optional<std::string>();
  return std::optional<std::string>(utf8_lossy_secret((*value)->view()));
}

Result<std::optional<SecretString>, std::string> form_secret(std::string_view body,
                                                             std::string_view name,
                                                             std::size_t limit) {
  std::optional<SecretString> value = decoded_form_value(body, name);
  if (value && utf8_char_count(value->view()) > limit) {
    return fail(form_field_too_long(name, limit));
  }
  return value;
}

std::optional<std::string> query_account(std::string_view query) {
  const std::size_t cut = query.find_first_of("?\r\n");
  if (cut != std::string_view::npos) query = query.substr(0, cut);
  const std::optional<std::string_view> raw = raw_form_value(query, "account");
  if (!raw) return std::nullopt;
  std::string kept;
  for (char c : *raw) {
    if (kept.size() == 13) break;
    if (is_account_name_char(c)) kept.push_back(c);
  }
  return kept;
}

}  // namespace fv
