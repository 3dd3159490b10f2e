#include "src/yubikey/transport.h"

#include <array>
#include <cstring>
#include <string_view>

#include <openssl/crypto.h>

#include "src/antelope/utf8.h"

namespace fv {
namespace {

constexpr std::uint32_t kNoReadersAvailable = 0x8010002E;

constexpr std::array<std::uint8_t, 10> kSelectPiv = {0x00, 0xA4, 0x04, 0x00, 0x05,
                                                     0xA0, 0x00, 0x00, 0x03, 0x08};

bool names_a_yubikey(std::string_view name) {
  // Only ASCII matters for the match; every other character folds to a marker that can never
  // be part of it, except those whose lower case is an ASCII letter.
  std::string folded = fold_to_ascii_lower(name);
  return folded.find("yubico") != std::string::npos || folded.find("yubikey") != std::string::npos;
}

const SCARD_IO_REQUEST* send_pci(DWORD protocol) {
  if (protocol == SCARD_PROTOCOL_T0) return SCARD_PCI_T0;
  if (protocol == SCARD_PROTOCOL_T1) return SCARD_PCI_T1;
  return SCARD_PCI_RAW;
}

}  // namespace

std::optional<std::string> find_yubikey_reader(std::span<const char> reader_names,
                                               std::size_t& position) {
  while (position < reader_names.size()) {
    const char* start = reader_names.data() + position;
    const void* end = std::memchr(start, '\0', reader_names.size() - position);
    const std::size_t length =
        end ? static_cast<const char*>(end) - start : reader_names.size() - position;
    if (length == 0) {
      position = reader_names.size();  // an empty name ends the list
      return std::nullopt;
    }
    std::string_view name(start, length);
    position += length + 1;
    if (names_a_yubikey(name)) return std::string(name);
  }
  return std::nullopt;
}

Result<YubiKeyConnection, YubiKeyError> connect_yubikey() {
  YubiKeyConnection connection;
  LONG rv = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &connection.context);
  if (rv != SCARD_S_SUCCESS) return fail(pcsc_error(static_cast<std::uint32_t>(rv)));

  auto release_context = [&] { SCardReleaseContext(connection.context); };

  std::array<char, kReaderListCapacity> names{};
  DWORD names_length = static_cast<DWORD>(names.size());
  rv = SCardListReaders(connection.context, nullptr, names.data(), &names_length);
  if (rv != SCARD_S_SUCCESS) {
    release_context();
    if (static_cast<std::uint32_t>(rv) == kNoReadersAvailable)
      return fail(YubiKeyError::no_reader());
    return fail(pcsc_error(static_cast<std::uint32_t>(rv)));
  }
  const std::span<const char> list(names.data(), std::min<std::size_t>(names_length, names.size()));
  if (list.empty() || list[0] == '\0') {
    release_context();
    return fail(YubiKeyError::no_reader());
  }

  std::size_t position = 0;
  std::optional<std::string> reader = find_yubikey_reader(list, position);
  if (!reader) {
    release_context();
    return fail(YubiKeyError::no_yubikey());
  }
  // Never choose between two devices: the operator may not know which one would be used.
  if (find_yubikey_reader(list, position)) {
    release_context();
    return fail(YubiKeyError::pcsc(
        "more than one YubiKey is connected — unplug all but one and try again"));
  }

  rv = SCardConnect(connection.context, reader->c_str(), SCARD_SHARE_SHARED,
                    SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &connection.card,
                    &connection.active_protocol);
  if (rv != SCARD_S_SUCCESS) {
    release_context();
    return fail(pcsc_error(static_cast<std::uint32_t>(rv)));
  }
  rv = SCardBeginTransaction(connection.card);
  if (rv != SCARD_S_SUCCESS) {
    SCardDisconnect(connection.card, SCARD_RESET_CARD);
    release_context();
    return fail(pcsc_error(static_cast<std::uint32_t>(rv)));
  }
  return connection;
}

void disconnect_yubikey(const YubiKeyConnection& connection) {
  SCardEndTransaction(connection.card, SCARD_LEAVE_CARD);
  // The reset drops the selected application, a verified PIN and management-key
  // authentication, so none of them outlives the operation.
  SCardDisconnect(connection.card, SCARD_RESET_CARD);
  SCardReleaseContext(connection.context);
}

Result<std::vector<std::uint8_t>, YubiKeyError> transmit_apdu(
    const YubiKeyConnection& connection, std::span<const std::uint8_t> command) {
  std::array<std::uint8_t, kAnswerCapacity> buffer{};
  DWORD length = static_cast<DWORD>(buffer.size());
  const LONG rv =
      SCardTransmit(connection.card, send_pci(connection.active_protocol), command.data(),
                    static_cast<DWORD>(command.size()), nullptr, buffer.data(), &length);
  if (rv != SCARD_S_SUCCESS) return fail(pcsc_error(static_cast<std::uint32_t>(rv)));
  const std::size_t n = std::min<std::size_t>(length, buffer.size());
  std::vector<std::uint8_t> answer(buffer.begin(), buffer.begin() + n);
  // Answers may carry a shared secret.
  OPENSSL_cleanse(buffer.data(), buffer.size());
  return answer;
}

Result<ApduReply, YubiKeyError> exchange_apdu(const YubiKeyConnection& connection,
                                              std::span<const std::uint8_t> command) {
  auto answer = transmit_apdu(connection, command);
  if (!answer) return fail(answer.error());

  ApduReply reply;
  int budget = kResponseChainBudget;
  for (;;) {
    if (budget == 0) return fail(YubiKeyError::unexpected("response chain too long"));
    --budget;
    const std::vector<std::uint8_t>& bytes = answer.value();
    std::uint8_t sw1 = 0;
    std::uint8_t sw2 = 0;
    if (bytes.size() >= 2) {
      sw1 = bytes[bytes.size() - 2];
      sw2 = bytes[bytes.size() - 1];
      reply.data.insert(reply.data.end(), bytes.begin(), bytes.end() - 2);
    }
    OPENSSL_cleanse(answer.value().data(), answer.value().size());
    if (sw1 != 0x61) {
      reply.sw1 = sw1;
      reply.sw2 = sw2;
      return reply;
    }
    const std::array<std::uint8_t, 5> get_response = {0x00, 0xC0, 0x00, 0x00, sw2};
    answer = transmit_apdu(connection, get_response);
    if (!answer) return fail(answer.error());
  }
}

Result<void, YubiKeyError> select_piv(const YubiKeyConnection& connection) {
  auto reply = exchange_apdu(connection, kSelectPiv);
  if (!reply) return fail(reply.error());
  if (!reply->ok()) return fail(YubiKeyError::no_yubikey());
  return {};
}

}  // namespace fv
