// The PC/SC transport to the one attached YubiKey: reader choice, connection inside one
// PC/SC transaction, APDU exchange with GET RESPONSE chaining, and PIV selection.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <winscard.h>

#include "core/src/result.h"
#include "core/src/secret.h"
#include "src/yubikey/yubikey_error.h"

namespace fv {

// One open use of the YubiKey: PC/SC context, card connection and transaction. It belongs to
// the one operation that opened it, never stored or reused; its end ends the transaction and
// disconnects with a card reset, on every path.
class YubiKeyConnection {
 public:
  YubiKeyConnection() = default;
  YubiKeyConnection(YubiKeyConnection&& other) noexcept;
  YubiKeyConnection& operator=(YubiKeyConnection&& other) noexcept;
  YubiKeyConnection(const YubiKeyConnection&) = delete;
  YubiKeyConnection& operator=(const YubiKeyConnection&) = delete;
  ~YubiKeyConnection();

  SCARDHANDLE card() const { return card_; }
  DWORD active_protocol() const { return active_protocol_; }

 private:
  friend Result<YubiKeyConnection, YubiKeyError> connect_yubikey();
  void close() noexcept;

  SCARDCONTEXT context_ = 0;
  SCARDHANDLE card_ = 0;
  DWORD active_protocol_ = 0;
  bool has_context_ = false;
  bool has_card_ = false;
  bool in_transaction_ = false;
};

struct ApduReply {
  SecretBytes data;  // every answer's data of the GET RESPONSE chain, in order; may be secret
  std::uint8_t sw1 = 0;
  std::uint8_t sw2 = 0;

  bool ok() const { return sw1 == 0x90 && sw2 == 0x00; }
};

inline constexpr std::size_t kReaderListCapacity = 4096;
inline constexpr std::size_t kAnswerCapacity = 264;
// The first answer plus at most 15 GET RESPONSE answers.
inline constexpr int kResponseChainBudget = 16;

// The next reader name from `position` on whose lower-cased text contains "yubico" or
// "yubikey"; `position` moves past every name examined. The list is a PC/SC multi-string.
std::optional<std::string> find_yubikey_reader(std::span<const char> reader_names,
                                               std::size_t& position);

Result<YubiKeyConnection, YubiKeyError> connect_yubikey();

Result<SecretBytes, YubiKeyError> transmit_apdu(const YubiKeyConnection& connection,
                                                std::span<const std::uint8_t> command);
Result<ApduReply, YubiKeyError> exchange_apdu(const YubiKeyConnection& connection,
                                              std::span<const std::uint8_t> command);
Result<void, YubiKeyError> select_piv(const YubiKeyConnection& connection);

}  // namespace fv
