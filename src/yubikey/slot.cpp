/*
 * Decides which PIV slot may be used, reads what the device reports about it, and verifies the
 * PIN. Slot text from the environment falls back to the default when it names no slot, and the
 * range rule is applied separately, before the device is asked anything about the slot. Reading
 * metadata also selects the PIV application, so it comes first on a connection and PIN commands
 * follow it. The two probes at the end each open a connection, read the metadata and let the
 * connection close on return.
 */
#include "src/yubikey/slot.h"

#include <cstdlib>

#include "core/src/hex.h"
#include "src/base/utf8.h"
#include "src/yubikey/p256.h"
#include "src/yubikey/tlv.h"

namespace fv {
namespace {

// Reads the status word of a VERIFY command. In 63Cx the low nibble is the number of tries left,
// so 63C2 gives {false, 2}, which is a successful result and not an error. The text in what names
// the command in the error for an unforeseen status.
Result<PinStatus, YubiKeyError> pin_status_from(const ApduReply& reply, const char* what) {
  if (reply.ok()) return PinStatus{true, 0};
  if (reply.sw1 == 0x63 && (reply.sw2 & 0xF0) == 0xC0) {
    return PinStatus{false, static_cast<std::uint8_t>(reply.sw2 & 0x0F)};
  }
  if (reply.sw1 == 0x69 && reply.sw2 == 0x83) return fail(YubiKeyError::pin_blocked());
  return fail(YubiKeyError::unexpected(std::string(what) + " SW " +
                                       format_status_word(reply.sw1, reply.sw2)));
}

}  // namespace

std::optional<std::uint8_t> read_piv_slot_text(std::string_view value) {
  // Digits are hexadecimal with or without a prefix, so both "82" and "0x82" give 0x82. Lower-case
  // "0x" may repeat, and one plus sign may follow it.
  std::string_view text = trim_white_space(value);
  while (text.starts_with("0x")) text.remove_prefix(2);
  if (text.starts_with("+")) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value_so_far = 0;
  for (char c : text) {
    const int digit = hex_digit_value(c);
    if (digit < 0) return std::nullopt;
    value_so_far = value_so_far * 16 + static_cast<unsigned>(digit);
    // Checking after each digit keeps the number small, so long input cannot overflow: "100" stops
    // at its third digit with 256, while extra leading zeros do no harm.
    if (value_so_far > 0xFF) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value_so_far);
}

std::uint8_t parse_piv_slot(std::optional<std::string_view> value) {
  if (!value) return kDefaultSignerSlot;
  // Only the text is judged here. A readable but forbidden slot such as "9A" is passed on, and
  // check_slot_allowed refuses it later instead of the default quietly taking its place.
  return read_piv_slot_text(*value).value_or(kDefaultSignerSlot);
}

std::uint8_t piv_slot_from_env() {
  const char* value = std::getenv("FERROVANTIS_PIV_SLOT");
  if (value == nullptr) return kDefaultSignerSlot;
  const std::string_view text(value);
  if (!is_valid_utf8(text)) return kDefaultSignerSlot;
  return parse_piv_slot(text);
}

bool is_reserved_slot(std::uint8_t slot) {
  return slot == 0x9A || slot == 0x9C || slot == 0x9D || slot == 0x9E;
}

Result<void, YubiKeyError> check_slot_allowed(std::uint8_t slot) {
  if (is_reserved_slot(slot)) return fail(YubiKeyError::slot_reserved(slot));
  // Both ends are included. The reserved slots lie above this range today, but they are tested
  // first so that widening it could not admit them.
  if (slot >= kLowestAllowedSlot && slot <= kHighestAllowedSlot) return {};
  return fail(YubiKeyError::slot_reserved(slot));
}

// Items may come in any order and unknown tags are skipped, so the checks wait until everything is
// read. If a tag repeats, the later usable item wins. Policies that are absent stay Other(0).
Result<SlotKeyInfo, YubiKeyError> parse_slot_metadata(std::span<const std::uint8_t> data,
                                                      std::uint8_t slot) {
  std::optional<std::uint8_t> algorithm;
  PinPolicy pin_policy = pin_policy_from_byte(0);
  TouchPolicy touch_policy = touch_policy_from_byte(0);
  bool generated = false;
  std::optional<std::span<const std::uint8_t>> point;

  for (const TlvItem& item : parse_tlv(data)) {
    switch (item.tag) {
      case 0x01:
        if (item.value.empty()) {
          // An empty algorithm item counts as none, which leads to the empty-slot error below.
          algorithm.reset();
        } else {
          algorithm = item.value[0];
        }
        break;
      case 0x02:
        if (item.value.size() >= 2) {
          pin_policy = pin_policy_from_byte(item.value[0]);
          touch_policy = touch_policy_from_byte(item.value[1]);
        }
        break;
      case 0x03:
        generated = !item.value.empty() && item.value[0] == 1;
        break;
      case 0x04:
        // Item 04 is itself a list of items, and its 86 item holds the uncompressed point. The
        // view refers to data, so copying the inner span is enough.
        for (const TlvItem& inner : parse_tlv(item.value)) {
          if (inner.tag == 0x86) point = inner.value;
        }
        break;
      default:
        break;
    }
  }

  if (!algorithm) return fail(YubiKeyError::slot_empty());
  if (*algorithm != kAlgorithmEccP256) return fail(YubiKeyError::wrong_algorithm(*algorithm));
  if (!point) return fail(YubiKeyError::unexpected("no public key in metadata"));
  // The size test must come first, because first<65>() requires at least 65 bytes.
  if (point->size() != 65 || !is_valid_p256_point(point->first<65>())) {
    return fail(YubiKeyError::unexpected("public key not on P-256"));
  }
  SlotKeyInfo info;
  info.key = compress_p256_key(point->first<65>());
  info.generated = generated;
  info.pin_policy = pin_policy;
  info.touch_policy = touch_policy;
  info.slot = slot;
  return info;
}

Result<SlotKeyInfo, YubiKeyError> read_slot_metadata(const YubiKeyConnection& connection,
                                                     std::uint8_t slot) {
  // Checked here as well as in read_signer, so no caller can reach the device with a forbidden
  // slot.
  if (auto allowed = check_slot_allowed(slot); !allowed) return fail(allowed.error());
  // GET METADATA is answered by the PIV application, so that must be selected before the command
  // goes out.
  if (auto selected = select_piv(connection); !selected) return fail(selected.error());
  const std::array<std::uint8_t, 5> command = {0x00, 0xF7, 0x00, slot, 0x00};
  auto reply = exchange_apdu(connection, command);
  if (!reply) return fail(reply.error());
  if (reply->sw1 == 0x6A && (reply->sw2 == 0x80 || reply->sw2 == 0x88)) {
    return fail(YubiKeyError::slot_empty());
  }
  if (!reply->ok()) {
    return fail(
        YubiKeyError::unexpected("metadata SW " + format_status_word(reply->sw1, reply->sw2)));
  }
  return parse_slot_metadata(reply->data, slot);
}

Result<PinStatus, YubiKeyError> read_pin_status(const YubiKeyConnection& connection) {
  // VERIFY without a data field only asks for the state and does not use up a try.
  const std::array<std::uint8_t, 4> command = {0x00, 0x20, 0x00, 0x80};
  auto reply = exchange_apdu(connection, command);
  if (!reply) return fail(reply.error());
  return pin_status_from(*reply, "PIN status");
}

Result<void, YubiKeyError> verify_pin(const YubiKeyConnection& connection, std::string_view pin) {
  // The length is counted in bytes. The upper bound also keeps the copy below inside the 8-byte
  // PIN field.
  if (pin.size() < 6 || pin.size() > 8) return fail(YubiKeyError::pin_length());

  auto status = read_pin_status(connection);
  if (!status) return fail(status.error());
  // An already verified session returns at once, and the given PIN is then neither sent nor
  // compared.
  if (status->verified) return {};
  // With one try left a wrong PIN would block the device: never ask it.
  if (status->tries_left < 2) return fail(YubiKeyError::too_few_pin_tries(status->tries_left));

  // Five header bytes are followed by a PIN field that is always 8 bytes, filled up with FF. A
  // 6-byte PIN takes indexes 5 to 10 and leaves FF at 11 and 12.
  SecretBytes command = {0x00, 0x20, 0x00, 0x80, 0x08, 0xFF, 0xFF,
                         0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  for (std::size_t i = 0; i < pin.size(); ++i) command[5 + i] = static_cast<std::uint8_t>(pin[i]);
  auto reply = exchange_apdu(connection, command);
  // The PIN is not needed after the exchange, so its buffer is given up before any of the returns
  // below.
  command = SecretBytes();
  if (!reply) return fail(reply.error());
  // This must precede pin_status_from, which would return 63Cx as a success with verified = false,
  // and a wrong PIN would then pass. Here 63C2 becomes wrong_pin(2).
  if (reply->sw1 == 0x63 && (reply->sw2 & 0xF0) == 0xC0) {
    return fail(YubiKeyError::wrong_pin(static_cast<std::uint8_t>(reply->sw2 & 0x0F)));
  }
  auto verified = pin_status_from(*reply, "VERIFY");
  if (!verified) return fail(verified.error());
  return {};
}

Result<SignerInfo, YubiKeyError> read_signer(std::uint8_t slot) {
  // Testing before connecting lets a forbidden slot fail without a device being present.
  if (auto allowed = check_slot_allowed(slot); !allowed) return fail(allowed.error());
  auto connection = connect_yubikey();
  if (!connection) return fail(connection.error());
  auto metadata = read_slot_metadata(*connection, slot);
  if (!metadata) return fail(metadata.error());
  return SignerInfo{metadata->key, metadata->pin_policy, metadata->touch_policy};
}

Result<std::array<std::uint8_t, 65>, std::string> read_slot_point(std::uint8_t slot) {
  auto connection = connect_yubikey();
  if (!connection) return fail(yubikey_error_text(connection.error()));
  auto metadata = read_slot_metadata(*connection, slot);
  if (!metadata) return fail(yubikey_error_text(metadata.error()));
  // Metadata keeps the key only in compressed form, so Y is worked out again from it.
  auto point = decompress_p256_key(metadata->key);
  if (!point) return fail(yubikey_error_text(YubiKeyError::unexpected("public key not on P-256")));
  return *point;
}

}  // namespace fv
