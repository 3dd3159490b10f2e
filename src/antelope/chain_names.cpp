/*
 * Packs account names and an updateauth action's data into the chain's binary form, and reads hex,
 * string and time pieces of chain replies with errors of one kind. Names become integers through
 * parse_chain_name before pack_updateauth_data writes them. The readers report through
 * bad_chain_info, while a bad name has its own error kind.
 */
#include "src/antelope/chain_names.h"

#include "core/src/hex.h"
#include "src/antelope/account_read.h"
#include "src/base/utf8.h"

namespace fv {
namespace {

constexpr std::size_t kNameEchoChars = 20;
constexpr std::size_t kTimeEchoChars = 30;

// A character of a valid account name as its 5-bit code.
int name_char_value(char c) {
  // '.' is 0, '1' to '5' are 1 to 5, 'a' to 'z' are 6 to 31. Other characters give meaningless
  // codes, so the name must be validated first.
  if (c == '.') return 0;
  if (c >= '1' && c <= '5') return c - '1' + 1;
  return c - 'a' + 6;
}

}  // namespace

ChainError bad_chain_info(std::string message) {
  return ChainError{ChainErrorKind::BadChainInfo, std::move(message)};
}

Result<ChainName, ChainError> parse_chain_name(std::string_view text) {
  const auto invalid = [&] {
    return fail(ChainError{ChainErrorKind::InvalidName, first_chars(text, kNameEchoChars)});
  };
  if (!is_valid_account_name(text)) return invalid();
  ChainName value = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The first character takes bits 59 to 63 and the twelfth bits 4 to 8, so "a" is 6 << 59. The
    // 12-character limit keeps the shift from going negative.
    value |= static_cast<ChainName>(name_char_value(text[i])) << (59 - 5 * i);
  }
  return value;
}

void write_varuint32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  // Seven bits per byte, lowest first, with the high bit set while more follow: 300 becomes AC 02.
  // The do-while makes 0 write one zero byte, which an empty list's count needs.
  do {
    std::uint8_t bits = value & 0x7F;
    value >>= 7;
    if (value != 0) bits |= 0x80;
    out.push_back(bits);
  } while (value != 0);
}

std::vector<std::uint8_t> pack_updateauth_data(ChainName account, ChainName permission,
                                               ChainName parent, const Authority& auth) {
  std::vector<std::uint8_t> out;
  out.reserve(96);
  // The bytes carry no field names, so this order and the integer widths are the format. List
  // entries go out in the order the vectors hold them; nothing is sorted here.
  write_le(out, account);
  write_le(out, permission);
  write_le(out, parent);
  write_le(out, auth.threshold);
  write_varuint32(out, static_cast<std::uint32_t>(auth.keys.size()));
  for (const KeyWeight& k : auth.keys) {
    out.push_back(static_cast<std::uint8_t>(k.key.kind));
    out.insert(out.end(), k.key.key.begin(), k.key.key.end());
    write_le(out, k.weight);
  }
  write_varuint32(out, static_cast<std::uint32_t>(auth.accounts.size()));
  for (const PermissionLevelWeight& a : auth.accounts) {
    write_le(out, a.actor);
    write_le(out, a.permission);
    write_le(out, a.weight);
  }
  write_varuint32(out, static_cast<std::uint32_t>(auth.waits.size()));
  for (const WaitWeight& w : auth.waits) {
    write_le(out, w.wait_sec);
    write_le(out, w.weight);
  }
  return out;
}

Result<std::array<std::uint8_t, 32>, ChainError> parse_hex_32(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.size() != 64) return fail(bad_chain_info("expected 64 hex chars"));
  std::array<std::uint8_t, 32> out{};
  if (!decode_hex(trimmed, out)) return fail(bad_chain_info("bad hex"));
  return out;
}

Result<std::string, ChainError> require_str_field(const nlohmann::json& object,
                                                  std::string_view key) {
  // A non-object, an absent key and a value that is not a string all end in the same "missing"
  // error.
  if (object.is_object()) {
    const auto it = object.find(key);
    if (it != object.end() && it->is_string()) return it->get<std::string>();
  }
  return fail(bad_chain_info("missing " + std::string(key)));
}

ChainError make_bad_time_error(std::string_view time_text) {
  return bad_chain_info("bad time " + first_chars(time_text, kTimeEchoChars));
}

Result<std::string_view, ChainError> require_time_piece(std::optional<std::string_view> piece,
                                                        std::string_view time_text) {
  // The error quotes the start of the whole time text, since the absent piece has nothing to show.
  if (!piece) return fail(make_bad_time_error(time_text));
  return *piece;
}

}  // namespace fv
