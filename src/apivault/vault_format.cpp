/*
 * Converts a vault between memory and the JSON text of its file, and encrypts and decrypts the
 * entries inside. To save, the entries' JSON is padded, sealed with the header line as associated
 * data, and written as hex beside the readable header. To open, the header is parsed first,
 * because its settings are needed to derive the key that decrypts the sealed part. Key derivation,
 * nonce choice and file access are left to the caller.
 */
#include "src/apivault/vault_format.h"

#include <sodium.h>

#include <cstdio>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/src/hex.h"
#include "src/antelope/json_members.h"

namespace fv {
namespace {

using json = nlohmann::json;

// Refuses a value rather than truncating it: 4294967295 is accepted, while 4294967296, -1, 3.0 and
// the string "3" all give none.
std::optional<std::uint32_t> read_u32(const json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value <= std::numeric_limits<std::uint32_t>::max()) {
      return static_cast<std::uint32_t>(value);
    }
  }
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    const auto value = it->get<std::int64_t>();
    if (value >= 0 && value <= std::numeric_limits<std::uint32_t>::max()) {
      return static_cast<std::uint32_t>(value);
    }
  }
  return std::nullopt;
}

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> read_hex_exact(const json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  if (!decode_hex(it->get_ref<const std::string&>(), out)) return std::nullopt;
  return out;
}

}  // namespace

// sodium_init returns 1 when the library was already initialised, so only a negative result is a
// failure. The static makes concurrent first callers share one attempt, and its outcome stands
// until the process ends.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

Result<VaultHeader, std::string> parse_vault_header(std::string_view file_text) {
  const json doc = json::parse(file_text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail(std::string(kNotAVaultFile));
  if (json_str_or_empty(doc, "format") != kVaultFormatTag) return fail(std::string(kNotAVaultFile));
  const auto kdf = doc.find("kdf");
  if (kdf == doc.end() || !kdf->is_object() || json_str_or_empty(*kdf, "alg") != "argon2id") {
    return fail(std::string(kNotAVaultFile));
  }
  VaultHeader header;
  const auto m_kib = read_u32(*kdf, "m_kib");
  const auto t = read_u32(*kdf, "t");
  const auto p = read_u32(*kdf, "p");
  const auto salt = read_hex_exact<16>(*kdf, "salt");
  // A missing setting never falls back to the defaults in VaultHeader, since a guessed value would
  // derive another key and change the associated data.
  if (!m_kib || !t || !p || !salt) return fail(std::string(kNotAVaultFile));
  header.m_kib = *m_kib;
  header.t = *t;
  header.p = *p;
  header.salt = *salt;

  const auto yubikey = doc.find("yubikey");
  // An absent member and an explicit null both mean no YubiKey part; a malformed one is an error,
  // so damage is not mistaken for a vault without one.
  if (yubikey != doc.end() && !yubikey->is_null()) {
    if (!yubikey->is_object()) return fail(std::string(kNotAVaultFile));
    const auto slot = read_hex_exact<1>(*yubikey, "slot");
    const auto epk = read_hex_exact<65>(*yubikey, "epk");
    if (!slot || !epk) return fail(std::string(kNotAVaultFile));
    header.yubikey = VaultYubiKeyPart{(*slot)[0], *epk};
  }
  return header;
}

// Each header field goes in, so a vault whose header was altered fails the tag check when opened.
// The exact text counts as well: a new separator, field order or number format would leave
// existing vaults unable to open.
std::string vault_header_line(const VaultHeader& header) {
  std::string line = std::string(kVaultFormatTag) + "|argon2id|" + std::to_string(header.m_kib) +
                     "|" + std::to_string(header.t) + "|" + std::to_string(header.p) + "|" +
                     hex_encode(header.salt) + "|";
  if (!header.yubikey) return line + "none";
  return line + format_hex_byte(header.yubikey->slot) + ":" + hex_encode(header.yubikey->epk);
}

std::optional<std::array<std::uint8_t, kVaultNonceBytes>> parse_vault_nonce(std::string_view text) {
  std::array<std::uint8_t, kVaultNonceBytes> out{};
  if (!decode_hex(text, out)) return std::nullopt;
  return out;
}

std::optional<VaultSealedPart> parse_vault_sealed_part(std::string_view file_text) {
  // The JSON reader takes a NUL byte for the end of the text, and would not see what follows it.
  if (file_text.find('\0') != std::string_view::npos) return std::nullopt;
  const json doc = json::parse(file_text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto nonce = parse_vault_nonce(json_str_or_empty(doc, "nonce"));
  auto ct = decode_hex(json_str_or_empty(doc, "ct"));
  if (!nonce || !ct) return std::nullopt;
  return VaultSealedPart{*nonce, std::move(*ct)};
}

// The division rounds down and one block is then added: 0 and 4095 bytes both give 4096, while
// 4096 gives 8192. The ciphertext length thus shows the JSON size only to within a block.
std::size_t vault_sealed_length(std::size_t json_bytes) {
  return (json_bytes / kVaultPadBlock + 1) * kVaultPadBlock;
}

std::optional<SecretBytes> padded_vault_plaintext(std::string_view json_text) {
  if (json_text.size() > kVaultMaxJsonBytes) return std::nullopt;
  SecretBytes out;
  // Reserving the final length first keeps the assign and the resize in one allocation, so the
  // plaintext is not moved between buffers.
  out.reserve(vault_sealed_length(json_text.size()));
  out.assign(json_text.begin(), json_text.end());
  // Spaces are JSON whitespace, so the entries parser skips them and no separate length has to be
  // stored.
  out.resize(vault_sealed_length(json_text.size()), ' ');
  return out;
}

// The caller must not use one nonce twice with the same key. The result contains neither the nonce
// nor the associated data, and opening needs both again, byte for byte.
std::optional<std::vector<std::uint8_t>> seal_vault_bytes(
    std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> key,
    std::span<const std::uint8_t, kVaultNonceBytes> nonce, std::string_view associated_data) {
  if (!sodium_ready() || key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> sealed(plaintext.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long sealed_length = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(
          sealed.data(), &sealed_length, plaintext.data(), plaintext.size(),
          reinterpret_cast<const unsigned char*>(associated_data.data()), associated_data.size(),
          nullptr, nonce.data(), key.data()) != 0) {
    return std::nullopt;
  }
  sealed.resize(sealed_length);
  return sealed;
}

std::optional<SecretBytes> open_vault_bytes(std::span<const std::uint8_t> sealed,
                                            std::span<const std::uint8_t> key,
                                            std::span<const std::uint8_t, kVaultNonceBytes> nonce,
                                            std::string_view associated_data) {
  // The length check has to come before the subtraction below, which would otherwise wrap to a
  // huge size. Exactly 16 bytes is a valid length and stands for an empty plaintext.
  if (!sodium_ready() || key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES ||
      sealed.size() < crypto_aead_xchacha20poly1305_ietf_ABYTES) {
    return std::nullopt;
  }
  SecretBytes opened(sealed.size() - crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long opened_length = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          opened.data(), &opened_length, nullptr, sealed.data(), sealed.size(),
          reinterpret_cast<const unsigned char*>(associated_data.data()), associated_data.size(),
          nonce.data(), key.data()) != 0) {
    return std::nullopt;
  }
  opened.resize(opened_length);
  return opened;
}

std::string vault_file_text(const VaultHeader& header,
                            std::span<const std::uint8_t, kVaultNonceBytes> nonce,
                            std::span<const std::uint8_t> sealed) {
  // Values are joined without escaping, which works because each is hex, a decimal number or a
  // fixed word. Inside "kdf" the keys are sorted too, so p precedes t, unlike in the header line.
  std::string text = "{\"ct\":\"" + hex_encode(sealed) + "\",\"format\":\"" +
                     std::string(kVaultFormatTag) +
                     "\",\"kdf\":{\"alg\":\"argon2id\",\"m_kib\":" + std::to_string(header.m_kib) +
                     ",\"p\":" + std::to_string(header.p) + ",\"salt\":\"" +
                     hex_encode(header.salt) + "\",\"t\":" + std::to_string(header.t) +
                     "},\"nonce\":\"" + hex_encode(nonce) + "\",\"yubikey\":";
  if (!header.yubikey) return text + "null}";
  return text + "{\"epk\":\"" + hex_encode(header.yubikey->epk) + "\",\"slot\":\"" +
         format_hex_byte(header.yubikey->slot) + "\"}}";
}

}  // namespace fv
