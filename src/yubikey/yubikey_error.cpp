/*
 * Turns PC/SC return codes and YubiKey errors into the text an operator reads. A PC/SC code is
 * looked up in one of two tables, and pcsc_error stores the description found there as the error's
 * detail. yubikey_error_text later builds the full sentence from the kind and its payload, adding
 * the "PC/SC: " prefix only at that point. The tables are constant and nothing else is shared, so
 * the functions can be called in any order.
 */
#include "src/yubikey/yubikey_error.h"

#include <array>

#include "core/src/hex.h"

namespace fv {
namespace {

// Also the fallback for codes in neither table; it must stay inside the range of kLowCodes, where
// it selects index 0x13.
constexpr std::uint32_t kUnknownError = 0x80100014;
constexpr std::uint32_t kNoService = 0x8010001D;  // SCARD_E_NO_SERVICE
// Starts with its own space and dash because it is appended directly to a description.
constexpr const char* kStartPcscd =
    " — start pcscd (on Debian: sudo systemctl start pcscd, or sudo pcscd)";

// Indexed by code - 0x80100001.
constexpr std::array<const char*, 0x31> kLowCodes = {
    "An internal consistency check failed",
    "The action was cancelled by an SCardCancel request",
    "The supplied handle was invalid",
    "One or more of the supplied parameters could not be properly interpreted",
    "Registry startup information is missing or invalid",
    "Not enough memory available to complete this command",
    "An internal consistency timer has expired",
    "The data buffer to receive returned data is too small for the returned data",
    "The specified reader name is not recognized",
    "The user-specified timeout value has expired",
    "The smart card cannot be accessed because of other connections outstanding",
    "The operation requires a Smart Card, but no Smart Card is currently in the device",
    "The specified smart card name is not recognized",
    "The system could not dispose of the media in the requested manner",
    "The requested protocols are incompatible with the protocol currently in use with the smart "
    "card",
    "The reader or smart card is not ready to accept commands",
    "One or more of the supplied parameters values could not be properly interpreted",
    "The action was cancelled by the system, presumably to log off or shut down",
    "An internal communications error has been detected",
    "An internal error has been detected, but the source is unknown",
    "An ATR obtained from the registry is not a valid ATR string",
    "An attempt was made to end a non-existent transaction",
    "The specified reader is not currently available for use",
    "The operation has been aborted to allow the server application to exit",
    "The PCI Receive buffer was too small",
    "The reader driver does not meet minimal requirements for support",
    "The reader driver did not produce a unique reader name",
    "The smart card does not meet minimal requirements for support",
    "The Smart card resource manager is not running",
    "The Smart card resource manager has shut down",
    "This smart card does not support the requested feature",
    "No primary provider can be found for the smart card",
    "The requested order of object creation is not supported",
    "",
    "The identified directory does not exist in the smart card",
    "The identified file does not exist in the smart card",
    "The supplied path does not represent a smart card directory",
    "The supplied path does not represent a smart card file",
    "Access is denied to this file",
    "The smart card does not have enough memory to store the information",
    "There was an error trying to set the smart card file object pointer",
    "The supplied PIN is incorrect",
    "An unrecognized error code was returned from a layered component",
    "The requested certificate does not exist",
    "The requested certificate could not be obtained",
    "Cannot find a smart card reader",
    "A communications error with the smart card has been detected. Retry the operation",
    "The requested key container does not exist on the smart card",
    "The smart card resource manager is too busy to complete this operation",
};

// Indexed by code - 0x80100065.
constexpr std::array<const char*, 0x0E> kHighCodes = {
    "The reader cannot communicate with the card, due to ATR string configuration conflicts",
    "The smart card is not responding to a reset",
    "Power has been removed from the smart card, so that further communication is not possible",
    "The smart card has been reset, so any shared state information is invalid",
    "The smart card has been removed, so further communication is not possible",
    "Access was denied because of a security violation",
    "The card cannot be accessed because the wrong PIN was presented",
    "The card cannot be accessed because the maximum number of PIN entry attempts has been "
    "reached",
    "The end of the smart card file has been reached",
    "The user pressed \"Cancel\" on a Smart Card Selection Dialog",
    "No PIN was presented to the smart card",
    "The requested item could not be found in the cache",
    "The requested cache item is too old and was deleted from the cache",
    "The new cache item exceeds the maximum per-item size defined for the cache",
};

}  // namespace

// The two tables cover separate ranges, and a code in the gap between them, such as 0x80100050,
// gets the unknown-error text. So does 0, the PC/SC success code, which means that only failures
// should be passed in.
std::string pcsc_error_description(std::uint32_t code) {
  // The bounds must match the table size: 0x80100031 gives index 0x30, the last of 0x31 entries.
  // Entries are found by position alone, so inserting or removing one shifts the text of every
  // later code.
  if (code >= 0x80100001 && code <= 0x80100031) return kLowCodes[code - 0x80100001];
  // The same rule holds here: 0x80100072 gives index 0x0D, the last of 0x0E entries.
  if (code >= 0x80100065 && code <= 0x80100072) return kHighCodes[code - 0x80100065];
  return kLowCodes[kUnknownError - 0x80100001];
}

// Only the text is kept, not the number. Two codes with the same description therefore give errors
// that compare equal, as 0x80100050 and 0x80100014 do.
YubiKeyError pcsc_error(std::uint32_t code) {
  // Without pcscd no YubiKey can be reached: wherever this is shown, it says how to start it.
  if (code == kNoService) return YubiKeyError::pcsc(pcsc_error_description(code) + kStartPcscd);
  return YubiKeyError::pcsc(pcsc_error_description(code));
}

// Both bytes are shown without a separator or prefix, so 0x6A and 0x82 become "6A82".
std::string format_status_word(std::uint8_t sw1, std::uint8_t sw2) {
  return format_hex_byte(sw1, HexCase::Upper) + format_hex_byte(sw2, HexCase::Upper);
}

// Reads byte or detail only for the kinds that carry them. The switch has no default, which lets
// compilers warn when a new kind is added without a text.
std::string yubikey_error_text(const YubiKeyError& error) {
  switch (error.kind) {
    case YubiKeyErrorKind::NoReader:
      return "no smart-card reader found — is the YubiKey plugged in? (Linux: is pcscd running?)";
    case YubiKeyErrorKind::NoYubiKey:
      return "no YubiKey present";
    case YubiKeyErrorKind::SlotReserved:
      // The slot is shown as bare hex digits without "0x", unlike the algorithm below.
      return "slot " + format_hex_byte(error.byte, HexCase::Upper) +
             " is reserved and will never be used by Ferrovantis";
    case YubiKeyErrorKind::SlotEmpty:
      return "this YubiKey isn't set up for Ferrovantis yet (its slot is empty)";
    case YubiKeyErrorKind::WrongAlgorithm: {
      return "slot key is algorithm 0x" + format_hex_byte(error.byte) + ", need ECC P-256 (0x11)";
    }
    case YubiKeyErrorKind::PinRequired:
      return "this slot needs the PIV PIN";
    case YubiKeyErrorKind::PinLength:
      return "PIV PIN must be 6–8 characters";
    case YubiKeyErrorKind::WrongPin:
      // std::to_string takes the byte as a number, so 2 is shown as "2"; appending the byte itself
      // would add the character with that code.
      return "wrong PIN — " + std::to_string(error.byte) +
             " attempt(s) left (Ferrovantis will not retry)";
    case YubiKeyErrorKind::TooFewPinTries:
      // The text says that no attempt was made, so this kind fits only where the PIN has not been
      // sent. Once a try was used up, WrongPin is the kind that reports the count.
      return "only " + std::to_string(error.byte) +
             " PIN attempt(s) left — Ferrovantis refuses to try, so it can never lock your "
             "YubiKey";
    case YubiKeyErrorKind::PinBlocked:
      return "PIV PIN is blocked — unblock it with your PUK (ykman piv access unblock-pin)";
    case YubiKeyErrorKind::TouchTimeout:
      return "the YubiKey was not touched in time";
    case YubiKeyErrorKind::UnexpectedResponse:
      // detail is inserted as it stands, here and in the two other kinds that carry it, so
      // whatever the caller puts there reaches the operator.
      return "unexpected YubiKey response: " + error.detail;
    case YubiKeyErrorKind::SignatureRejected:
      return "YubiKey signature rejected: " + error.detail;
    case YubiKeyErrorKind::Pcsc:
      return "PC/SC: " + error.detail;
    case YubiKeyErrorKind::SlotOccupied:
      // Tells the operator that the existing key is still there, so this kind must be returned
      // before anything is written to the slot.
      return "Ferrovantis's slot already has a key — it is never overwritten (use it, or clear it "
             "yourself with ykman)";
    case YubiKeyErrorKind::ManagementKeyChanged:
      return "this YubiKey's PIV management key was changed from the factory default — enter it "
             "to continue";
    case YubiKeyErrorKind::ManagementKeyRejected:
      // Promises an unchanged device, so this kind fits only a rejection that comes before the
      // first write.
      return "the YubiKey rejected that management key — nothing was changed";
  }
  // Reached only when kind holds a value outside the enumerators, for example after a cast; the
  // text is then empty.
  return {};
}

}  // namespace fv
