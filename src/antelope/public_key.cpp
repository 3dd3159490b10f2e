/*
 * Converts between public-key text and the 33-byte compressed key. The text is a prefix followed
 * by the base58 form of the key bytes and a 4-byte checksum. Parsing and formatting both use
 * compute_key_checksum, whose suffix ties the checksum to the prefix, so swapping a prefix alone
 * makes a key fail to parse. Failures come back as ChainError values, which format_chain_error
 * turns into text.
 */
#include "src/antelope/public_key.h"

#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/ripemd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "core/src/openssl_ptr.h"
#include "src/antelope/base58.h"
#include "src/base/utf8.h"

namespace fv {
namespace {

// Checked before base58 decoding to bound its input. A key's 37 bytes need at most 51 base58
// digits, so well-formed text stays far below this.
constexpr std::size_t kMaxKeyTextBytes = 120;
constexpr std::size_t kPrefixEchoChars = 16;
constexpr std::size_t kKeyBytes = 33;
constexpr std::size_t kChecksumBytes = 4;

// The suffix never appears in the key text; it is only hashed after the key bytes.
struct KeyPrefix {
  std::string_view text;
  KeyKind kind;
  std::string_view suffix;
};
// Tried in this order; "EOS" is the legacy K1 form whose checksum has no suffix.
constexpr KeyPrefix kPrefixes[] = {
    {"PUB_K1_", KeyKind::K1, "K1"},
    {"PUB_R1_", KeyKind::R1, "R1"},
    {"EOS", KeyKind::K1, ""},
};

ChainError invalid_key(std::string message) {
  return ChainError{ChainErrorKind::InvalidPublicKey, std::move(message)};
}

// RIPEMD-160 lives in the default provider from OpenSSL 3.0.7 on; older 3.0 releases only have
// it in the legacy provider, where the low-level call still reaches it.
void ripemd160(std::span<const std::uint8_t> data, std::uint8_t out[20]) {
  // Fetched once, on the first call, and kept for the life of the process. A null result is kept
  // too, so later calls go straight to the low-level function.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "RIPEMD160", nullptr);
  unsigned int len = 0;
  if (md != nullptr && EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) == 1 &&
      len == 20) {
    return;
  }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  RIPEMD160(data.data(), data.size(), out);
#pragma GCC diagnostic pop
}

// An allocation failure inside OpenSSL also returns false, so parse_public_key then reports the
// key as not on the curve.
bool lies_on_p256(const std::array<std::uint8_t, kKeyBytes>& compressed) {
  OpenSslPtr<EC_GROUP> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  if (!group) return false;
  OpenSslPtr<EC_POINT> point(EC_POINT_new(group.get()));
  if (!point) return false;
  // Decompression fails for an x of p or more and for an x with no square root on the curve.
  if (EC_POINT_oct2point(group.get(), point.get(), compressed.data(), compressed.size(), nullptr) !=
      1) {
    return false;
  }
  return EC_POINT_is_on_curve(group.get(), point.get(), nullptr) == 1;
}

std::string_view suffix_of(KeyKind kind) {
  return kind == KeyKind::R1 ? "R1" : "K1";
}

}  // namespace

// The checksum is the first 4 bytes of RIPEMD-160 over the data followed by the suffix. One K1 key
// therefore has different checksums in its "EOS" and "PUB_K1_" forms.
std::array<std::uint8_t, 4> compute_key_checksum(std::span<const std::uint8_t> data,
                                                 std::string_view suffix) {
  std::vector<std::uint8_t> input(data.begin(), data.end());
  input.insert(input.end(), suffix.begin(), suffix.end());
  std::uint8_t digest[20];
  ripemd160(input, digest);
  std::array<std::uint8_t, 4> out;
  std::copy_n(digest, out.size(), out.begin());
  return out;
}

Result<PublicKey, ChainError> parse_public_key(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.size() > kMaxKeyTextBytes) return fail(invalid_key("too long"));

  const KeyPrefix* prefix = nullptr;
  for (const KeyPrefix& p : kPrefixes) {
    if (trimmed.starts_with(p.text)) {
      prefix = &p;
      break;
    }
  }
  if (prefix == nullptr) return fail(invalid_key(first_chars(trimmed, kPrefixEchoChars)));

  const auto decoded = base58_decode(trimmed.substr(prefix->text.size()));
  if (!decoded) return fail(invalid_key("not base58"));
  // The exact length is settled here, so the 33-byte span and the 4-byte checksum comparison below
  // stay inside the decoded buffer.
  if (decoded->size() != kKeyBytes + kChecksumBytes) {
    return fail(invalid_key("expected 37 bytes, got " + std::to_string(decoded->size())));
  }

  const std::span<const std::uint8_t> key_bytes(decoded->data(), kKeyBytes);
  const auto checksum = compute_key_checksum(key_bytes, prefix->suffix);
  if (!std::equal(checksum.begin(), checksum.end(), decoded->begin() + kKeyBytes)) {
    return fail(invalid_key("checksum mismatch"));
  }
  if (key_bytes[0] != 2 && key_bytes[0] != 3) return fail(invalid_key("not a compressed point"));

  PublicKey key;
  key.kind = prefix->kind;
  std::copy(key_bytes.begin(), key_bytes.end(), key.key.begin());
  if (key.kind == KeyKind::R1 && !lies_on_p256(key.key)) return fail(invalid_key("not on P-256"));
  return key;
}

// A key read from the "EOS" form is written as "PUB_K1_", with its checksum computed afresh for
// the K1 suffix.
std::string format_public_key(const PublicKey& key) {
  std::array<std::uint8_t, kKeyBytes + kChecksumBytes> raw{};
  std::copy(key.key.begin(), key.key.end(), raw.begin());
  const auto checksum = compute_key_checksum(key.key, suffix_of(key.kind));
  std::copy(checksum.begin(), checksum.end(), raw.begin() + kKeyBytes);
  return std::string(key.kind == KeyKind::R1 ? "PUB_R1_" : "PUB_K1_") + base58_encode(raw);
}

std::string normalize_key_text(std::string_view text) {
  auto parsed = parse_public_key(text);
  if (!parsed) return std::string(text);
  return format_public_key(*parsed);
}

// The parity of Y is the low bit of its last byte: 0x36 gives prefix 2 and 0x37 gives prefix 3. X
// is bytes 1 to 32; the leading format byte is not examined.
PublicKey compress_p256_key(std::span<const std::uint8_t, 65> point) {
  PublicKey key;
  key.kind = KeyKind::R1;
  key.key[0] = static_cast<std::uint8_t>(2 + (point[64] & 1));
  std::copy(point.begin() + 1, point.begin() + 33, key.key.begin() + 1);
  return key;
}

// A strict ordering fit for std::sort: K1 sorts before R1, then the bytes compare as unsigned
// values, starting with the 02/03 prefix.
bool public_key_less(const PublicKey& a, const PublicKey& b) {
  if (a.kind != b.kind) return a.kind < b.kind;
  return std::lexicographical_compare(a.key.begin(), a.key.end(), b.key.begin(), b.key.end());
}

std::string format_chain_error(const ChainError& error) {
  std::string_view words;
  switch (error.kind) {
    case ChainErrorKind::InvalidName:
      words = "invalid name: ";
      break;
    case ChainErrorKind::InvalidPublicKey:
      words = "invalid public key: ";
      break;
    case ChainErrorKind::InvalidSignature:
      words = "invalid signature: ";
      break;
    case ChainErrorKind::UnsafeAuthority:
      words = "refusing unsafe authority: ";
      break;
    case ChainErrorKind::BadChainInfo:
      words = "bad chain info: ";
      break;
  }
  return std::string(words) + error.message;
}

}  // namespace fv
