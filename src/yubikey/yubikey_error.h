// The single error type of every YubiKey operation, with its fixed operator texts.
#pragma once

#include <cstdint>
#include <string>

namespace fv {

enum class YubiKeyErrorKind : std::uint8_t {
  NoReader = 0,
  NoYubiKey = 1,
  SlotReserved = 2,
  SlotEmpty = 3,
  WrongAlgorithm = 4,
  PinRequired = 5,
  PinLength = 6,
  WrongPin = 7,
  TooFewPinTries = 8,
  PinBlocked = 9,
  TouchTimeout = 10,
  UnexpectedResponse = 11,
  SignatureRejected = 12,
  Pcsc = 13,
  SlotOccupied = 14,
  ManagementKeyChanged = 15,
  ManagementKeyRejected = 16,
};

// `byte` is the payload of SlotReserved (slot), WrongAlgorithm (algorithm), WrongPin and
// TooFewPinTries (tries left); `detail` that of UnexpectedResponse, SignatureRejected and Pcsc.
// Variants without a payload leave both at their defaults, so equality compares only what the
// variant carries.
struct YubiKeyError {
  YubiKeyErrorKind kind = YubiKeyErrorKind::NoReader;
  std::uint8_t byte = 0;
  std::string detail;

  bool operator==(const YubiKeyError&) const = default;

  static YubiKeyError no_reader() { return {YubiKeyErrorKind::NoReader, 0, {}}; }
  static YubiKeyError no_yubikey() { return {YubiKeyErrorKind::NoYubiKey, 0, {}}; }
  static YubiKeyError slot_reserved(std::uint8_t slot) {
    return {YubiKeyErrorKind::SlotReserved, slot, {}};
  }
  static YubiKeyError slot_empty() { return {YubiKeyErrorKind::SlotEmpty, 0, {}}; }
  static YubiKeyError wrong_algorithm(std::uint8_t algorithm) {
    return {YubiKeyErrorKind::WrongAlgorithm, algorithm, {}};
  }
  static YubiKeyError pin_required() { return {YubiKeyErrorKind::PinRequired, 0, {}}; }
  static YubiKeyError pin_length() { return {YubiKeyErrorKind::PinLength, 0, {}}; }
  static YubiKeyError wrong_pin(std::uint8_t tries_left) {
    return {YubiKeyErrorKind::WrongPin, tries_left, {}};
  }
  static YubiKeyError too_few_pin_tries(std::uint8_t tries_left) {
    return {YubiKeyErrorKind::TooFewPinTries, tries_left, {}};
  }
  static YubiKeyError pin_blocked() { return {YubiKeyErrorKind::PinBlocked, 0, {}}; }
  static YubiKeyError touch_timeout() { return {YubiKeyErrorKind::TouchTimeout, 0, {}}; }
  static YubiKeyError unexpected(std::string detail) {
    return {YubiKeyErrorKind::UnexpectedResponse, 0, std::move(detail)};
  }
  static YubiKeyError signature_rejected(std::string detail) {
    return {YubiKeyErrorKind::SignatureRejected, 0, std::move(detail)};
  }
  static YubiKeyError pcsc(std::string detail) {
    return {YubiKeyErrorKind::Pcsc, 0, std::move(detail)};
  }
  static YubiKeyError slot_occupied() { return {YubiKeyErrorKind::SlotOccupied, 0, {}}; }
  static YubiKeyError management_key_changed() {
    return {YubiKeyErrorKind::ManagementKeyChanged, 0, {}};
  }
  static YubiKeyError management_key_rejected() {
    return {YubiKeyErrorKind::ManagementKeyRejected, 0, {}};
  }
};

std::string yubikey_error_text(const YubiKeyError& error);

// The description of a PC/SC return code; codes outside the known ranges are described as
// SCARD_F_UNKNOWN_ERROR.
std::string pcsc_error_description(std::uint32_t code);
// The error of a PC/SC return code: its description, and where pcscd is not running, how to
// start it.
YubiKeyError pcsc_error(std::uint32_t code);

// "{:02X}{:02X}" of a status word, as the device-error texts show it.
std::string format_status_word(std::uint8_t sw1, std::uint8_t sw2);

}  // namespace fv
