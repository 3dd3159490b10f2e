/*
 * Turns a passphrase and a vault header's settings into the 32-byte vault key. derive_vault_key
 * checks the cost settings, stretches the passphrase through stretch_passphrase, and then keys an
 * HMAC with the stretched bytes over a label. When the header names a YubiKey, the secret agreed
 * with the device follows the label in that message. The first step that fails ends the
 * derivation, and its text goes back to the caller.
 */
#include "src/apivault/vault_key.h"

#include <argon2.h>
#include <errno.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include "src/apivault/vault_format.h"
#include "src/base/files.h"
#include "src/yubikey/signing.h"
#include "src/yubikey/slot.h"

namespace fv {
namespace {

// The label separates the two kinds of vault: the same stretched passphrase gives different keys
// with and without a YubiKey. Changing either text would make existing vaults of that kind
// impossible to open.
constexpr std::string_view kPassphraseLabel = "FVV1/passphrase";
constexpr std::string_view kYubiKeyLabel = "FVV1/passphrase+yubikey-ecdh";

Result<SecretBytes, std::string> hmac_sha256(std::span<const std::uint8_t> key,
                                             std::span<const std::uint8_t> message) {
  SecretBytes out(32);
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(),
           out.data(), &length) == nullptr ||
      length != out.size()) {
    return fail(std::string("HMAC-SHA256 failed"));
  }
  return out;
}

// True when the settings lie within the accepted bounds.
bool vault_kdf_settings_safe(const VaultHeader& header) {
  // The upper bounds cap what a header can make Argon2id spend, at most 1 GiB and ten passes. For
  // example 65536 KiB, 3 passes and 1 lane are accepted, while 19455 KiB or 5 lanes are not.
  return header.m_kib >= kVaultMinMemoryKib && header.m_kib <= kVaultMaxMemoryKib &&
         header.t >= 1 && header.t <= kVaultMaxPasses && header.p >= 1 &&
         header.p <= kVaultMaxLanes;
}

}  // namespace

// The password is copied into wiped storage because the context wants a mutable pointer.
Result<SecretBytes, std::string> stretch_passphrase_libargon2(std::string_view passphrase,
                                                              const VaultHeader& header) {
  SecretBytes password = secret_bytes_of(passphrase);
  // The context's salt pointer is mutable too, so the const header's salt is copied.
  std::array<std::uint8_t, 16> salt = header.salt;
  SecretBytes stretched(32);
  argon2_context context{};
  context.out = stretched.data();
  context.outlen = static_cast<std::uint32_t>(stretched.size());
  context.pwd = password.data();
  context.pwdlen = static_cast<std::uint32_t>(password.size());
  context.salt = salt.data();
  context.saltlen = static_cast<std::uint32_t>(salt.size());
  context.t_cost = header.t;
  context.m_cost = header.m_kib;
  // The lane count is part of the Argon2 result; the thread count only sets how many lanes run at
  // once.
  context.lanes = header.p;
  context.threads = header.p;
  context.version = ARGON2_VERSION_13;
  context.flags = ARGON2_DEFAULT_FLAGS;
  const int rc = argon2_ctx(&context, Argon2_id);
  if (rc != ARGON2_OK) return fail(std::string(argon2_error_message(rc)));
  return stretched;
}

Result<SecretBytes, std::string> stretch_passphrase(std::string_view passphrase,
                                                    const VaultHeader& header) {
  SecretBytes stretched(32);
  if (header.p == 1) {
    // libsodium's Argon2id is the reference function with one lane, and its optimised code
    // takes about half the time of libargon2's portable build.
    if (!sodium_ready()) return fail(std::string("libsodium could not be initialised"));
    // Cleared first, so that an error left by an earlier call is not reported as the reason.
    errno = 0;
    // This function takes its memory limit in bytes: 65536 KiB becomes 67108864. The
    // multiplication is done in std::size_t.
    if (crypto_pwhash_argon2id(stretched.data(), stretched.size(), passphrase.data(),
                               passphrase.size(), header.salt.data(), header.t,
                               std::size_t{header.m_kib} * 1024,
                               crypto_pwhash_argon2id_ALG_ARGON2ID13) != 0) {
      return fail(errno != 0 ? os_error_text(errno) : std::string("Argon2id failed"));
    }
    return stretched;
  }
  return stretch_passphrase_libargon2(passphrase, header);
}

VaultDevice attached_yubikey() {
  return VaultDevice{read_slot_point, slot_key_agreement};
}

Result<SecretBytes, std::string> derive_vault_key(std::string_view passphrase,
                                                  const VaultHeader& header,
                                                  std::optional<YubiKeyAccess> access) {
  // Must stay ahead of the stretching, which does not check the settings against these bounds
  // itself.
  if (!vault_kdf_settings_safe(header)) {
    return fail(std::string("vault file has unsafe key settings — refusing to open it"));
  }
  auto stretched = stretch_passphrase(passphrase, header);
  if (!stretched) return fail(stretched.error());

  if (!header.yubikey) {
    return hmac_sha256(*stretched,
                       std::span(reinterpret_cast<const std::uint8_t*>(kPassphraseLabel.data()),
                                 kPassphraseLabel.size()));
  }
  if (!access || access->device == nullptr) {
    return fail(std::string("this vault also needs your YubiKey"));
  }
  // The device is asked only once the passphrase has been stretched, using the slot and the point
  // stored in the header.
  auto shared =
      access->device->key_agreement(access->pin, header.yubikey->slot, header.yubikey->epk);
  if (!shared) return fail(shared.error());
  if (shared->size() != 32) return fail(std::string("shared secret is not 32 bytes"));
  // The message holds the shared secret, so it is built in SecretBytes: 28 label bytes, then 32
  // secret bytes, 60 in all.
  SecretBytes message = secret_bytes_of(kYubiKeyLabel);
  message.insert(message.end(), shared->begin(), shared->end());
  return hmac_sha256(*stretched, message);
}

}  // namespace fv
