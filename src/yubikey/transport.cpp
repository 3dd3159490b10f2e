/*
 * Finds the one connected YubiKey through PC/SC, holds it in a transaction, and exchanges APDUs
 * with it. A connection object owns the context, card handle and transaction, with a flag for
 * each, and its destructor releases whatever was obtained. Commands go through exchange_apdu,
 * which joins chained answers into one reply on top of the single round trip of transmit_apdu. PIV
 * commands need select_piv first on a new connection.
 */
#include "src/yubikey/transport.h"

#include <array>
#include <cstring>
#include <string_view>

#include "src/base/utf8.h"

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

// The header passed to SCardTransmit has to match the protocol that SCardConnect negotiated.
const SCARD_IO_REQUEST* send_pci(DWORD protocol) {
  if (protocol == SCARD_PROTOCOL_T0) return SCARD_PCI_T0;
  if (protocol == SCARD_PROTOCOL_T1) return SCARD_PCI_T1;
  return SCARD_PCI_RAW;
}

}  // namespace

// Walks a list of NUL-terminated names that ends with an empty one. position is the caller's
// cursor: it is left just after the match, so a second call looks for the next YubiKey instead of
// finding the same one.
std::optional<std::string> find_yubikey_reader(std::span<const char> reader_names,
                                               std::size_t& position) {
  while (position < reader_names.size()) {
    const char* start = reader_names.data() + position;
    const void* end = std::memchr(start, '\0', reader_names.size() - position);
    // A last name without a terminator runs to the end of the span, so nothing beyond it is read.
    const std::size_t length =
        end ? static_cast<const char*>(end) - start : reader_names.size() - position;
    if (length == 0) {
      position = reader_names.size();  // an empty name ends the list
      return std::nullopt;
    }
    std::string_view name(start, length);
    // Skips the NUL too. After an unterminated name this lands one past the size, which the loop
    // condition treats as the end.
    position += length + 1;
    if (names_a_yubikey(name)) return std::string(name);
  }
  return std::nullopt;
}

YubiKeyConnection::YubiKeyConnection(YubiKeyConnection&& other) noexcept {
  *this = std::move(other);
}

YubiKeyConnection& YubiKeyConnection::operator=(YubiKeyConnection&& other) noexcept {
  if (this != &other) {
    // Whatever this object held is released before its handles are overwritten, since they would
    // otherwise be lost.
    close();
    context_ = other.context_;
    card_ = other.card_;
    active_protocol_ = other.active_protocol_;
    // The source keeps its handle values, but with its flags cleared its destructor releases
    // nothing, so each resource has one owner.
    has_context_ = std::exchange(other.has_context_, false);
    has_card_ = std::exchange(other.has_card_, false);
    in_transaction_ = std::exchange(other.in_transaction_, false);
  }
  return *this;
}

YubiKeyConnection::~YubiKeyConnection() {
  close();
}

// Releases in the reverse order of acquiring: transaction, card, context. Clearing the flags makes
// a second call do nothing, as after a move or an explicit close.
void YubiKeyConnection::close() noexcept {
  if (in_transaction_) SCardEndTransaction(card_, SCARD_LEAVE_CARD);
  // The reset drops the selected application, a verified PIN and management-key
  // authentication, so none of them outlives the operation.
  if (has_card_) SCardDisconnect(card_, SCARD_RESET_CARD);
  if (has_context_) SCardReleaseContext(context_);
  in_transaction_ = has_card_ = has_context_ = false;
}

Result<YubiKeyConnection, YubiKeyError> connect_yubikey() {
  // Each flag is set only once its step has succeeded, so an early return makes the destructor
  // undo exactly the steps completed so far.
  YubiKeyConnection connection;
  LONG rv = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &connection.context_);
  if (rv != SCARD_S_SUCCESS) return fail(pcsc_error(static_cast<std::uint32_t>(rv)));
  connection.has_context_ = true;

  std::array<char, kReaderListCapacity> names{};
  // Goes in as the buffer's capacity and comes back as the length of the list.
  DWORD names_length = static_cast<DWORD>(names.size());
  rv = SCardListReaders(connection.context_, nullptr, names.data(), &names_length);
  if (rv != SCARD_S_SUCCESS) {
    if (static_cast<std::uint32_t>(rv) == kNoReadersAvailable)
      return fail(YubiKeyError::no_reader());
    return fail(pcsc_error(static_cast<std::uint32_t>(rv)));
  }
  // The reported length is capped at the buffer size so the span stays inside names.
  const std::span<const char> list(names.data(), std::min<std::size_t>(names_length, names.size()));
  if (list.empty() || list[0] == '\0') {
    return fail(YubiKeyError::no_reader());
  }

  std::size_t position = 0;
  std::optional<std::string> reader = find_yubikey_reader(list, position);
  if (!reader) {
    return fail(YubiKeyError::no_yubikey());
  }
  // Never choose between two devices: the operator may not know which one would be used.
  if (find_yubikey_reader(list, position)) {
    return fail(YubiKeyError::pcsc(
        "more than one YubiKey is connected — unplug all but one and try again"));
  }

  rv = SCardConnect(connection.context_, reader->c_str(), SCARD_SHARE_SHARED,
                    SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &connection.card_,
                    &connection.active_protocol_);
  if (rv != SCARD_S_SUCCESS) return fail(pcsc_error(static_cast<std::uint32_t>(rv)));
  connection.has_card_ = true;
  // The card is opened in shared mode, so the transaction is what keeps other programs from
  // slipping commands between the PIN check and the key operation.
  rv = SCardBeginTransaction(connection.card_);
  if (rv != SCARD_S_SUCCESS) return fail(pcsc_error(static_cast<std::uint32_t>(rv)));
  connection.in_transaction_ = true;
  return connection;
}

// One command, one raw answer, with the two status bytes still at its end. Only PC/SC failures are
// errors here; a refusal by the card is an ordinary answer.
Result<SecretBytes, YubiKeyError> transmit_apdu(const YubiKeyConnection& connection,
                                                std::span<const std::uint8_t> command) {
  std::array<std::uint8_t, kAnswerCapacity> buffer{};
  DWORD length = static_cast<DWORD>(buffer.size());
  const LONG rv =
      SCardTransmit(connection.card(), send_pci(connection.active_protocol()), command.data(),
                    static_cast<DWORD>(command.size()), nullptr, buffer.data(), &length);
  if (rv != SCARD_S_SUCCESS) return fail(pcsc_error(static_cast<std::uint32_t>(rv)));
  const std::size_t n = std::min<std::size_t>(length, buffer.size());
  SecretBytes answer(buffer.begin(), buffer.begin() + n);
  // Answers may carry a shared secret.
  wipe_memory(buffer.data(), buffer.size());
  return answer;
}

// Status 61xx means more data is waiting, so GET RESPONSE is sent until another status arrives,
// and the data parts are appended in order. For example, 6110 leads to a request for 16 more
// bytes. The caller sees one reply with the final status word, which it must still check.
Result<ApduReply, YubiKeyError> exchange_apdu(const YubiKeyConnection& connection,
                                              std::span<const std::uint8_t> command) {
  auto answer = transmit_apdu(connection, command);
  if (!answer) return fail(answer.error());

  ApduReply reply;
  int budget = kResponseChainBudget;
  for (;;) {
    // The budget counts every answer, including the first, so a device that keeps sending 61xx
    // cannot hold the loop forever.
    if (budget == 0) return fail(YubiKeyError::unexpected("response chain too long"));
    --budget;
    const SecretBytes& bytes = answer.value();
    std::uint8_t sw1 = 0;
    std::uint8_t sw2 = 0;
    // An answer too short for a status word leaves 00 00 and adds no data, which ends the loop.
    if (bytes.size() >= 2) {
      sw1 = bytes[bytes.size() - 2];
      sw2 = bytes[bytes.size() - 1];
      reply.data.insert(reply.data.end(), bytes.begin(), bytes.end() - 2);
    }
    if (sw1 != 0x61) {
      reply.sw1 = sw1;
      reply.sw2 = sw2;
      return reply;
    }
    const std::array<std::uint8_t, 5> get_response = {0x00, 0xC0, 0x00, 0x00, sw2};
    // This overwrites the answer that bytes refers to, so its data and sw2 had to be copied out
    // beforehand.
    answer = transmit_apdu(connection, get_response);
    if (!answer) return fail(answer.error());
  }
}

Result<void, YubiKeyError> select_piv(const YubiKeyConnection& connection) {
  auto reply = exchange_apdu(connection, kSelectPiv);
  if (!reply) return fail(reply.error());
  // A device that refuses the selection is reported in the same way as no YubiKey at all.
  if (!reply->ok()) return fail(YubiKeyError::no_yubikey());
  return {};
}

}  // namespace fv
