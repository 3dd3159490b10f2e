/*
 * Turns a rotation statement into the exact bytes that get signed: an account id is bounded when
 * built, then laid out between a fixed tag and the numeric fields.
 */
#include "core/src/rotation/rotation_statement.h"

#include <string_view>

namespace fv {
namespace {

constexpr std::string_view kStatementTag = "FERROVANTIS-ROT-v1";

// Never writes past the buffer, whatever is asked of it.
struct BoundedWriter {
  RotationStatementBuffer& out;
  std::size_t len = 0;

  void put(std::uint8_t byte) {
    if (len < out.size()) out[len++] = byte;
  }
};

}  // namespace

Result<AccountId, CoreError> make_account_id(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kAccountIdMaxBytes) return fail(CoreError::Length);
  AccountId id;
  for (std::size_t i = 0; i < bytes.size(); ++i) id.bytes[i] = bytes[i];
  id.len = static_cast<std::uint8_t>(bytes.size());
  return id;
}

Result<std::size_t, CoreError> encode_rotation_statement(const RotationStatement& statement,
                                                         RotationStatementBuffer& out) {
  // Checked again because len is a public field that can be set without make_account_id, and the
  // loop below uses it as its index bound.
  if (statement.account.len > kAccountIdMaxBytes) return fail(CoreError::Length);
  out.fill(0);
  BoundedWriter writer{out};
  for (char ch : kStatementTag) writer.put(static_cast<std::uint8_t>(ch));
  for (std::size_t i = 0; i < statement.account.len; ++i) writer.put(statement.account.bytes[i]);
  writer.put(statement.first_param);
  writer.put(statement.second_param);
  // Highest byte first: a counter of 8 becomes seven zero bytes, then 0x08.
  for (int shift = 56; shift >= 0; shift -= 8)
    writer.put(static_cast<std::uint8_t>(statement.counter >> shift));
  return writer.len;
}

}  // namespace fv
