// Shared pieces of the vault tests: a temporary HOME, cheap key settings, a software YubiKey.
#pragma once

#include <stdlib.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "src/apivault/vault_entry.h"
#include "src/apivault/vault_key.h"
#include "src/yubikey/p256.h"
#include "tests/support/temp_home.h"

namespace fv::test {

// Where the vault file of a temporary HOME lies.
inline std::filesystem::path vault_path(const TempHome& home) {
  return home.path() / ".config" / "ferrovantis" / "apikey-vault.fvv";
}

// The lowest settings the bounds allow, so that tests stay fast.
inline VaultHeader cheap_header(std::uint8_t salt_byte = 7) {
  VaultHeader header;
  header.m_kib = 19456;
  header.t = 1;
  header.p = 1;
  header.salt.fill(salt_byte);
  return header;
}

// A P-256 key held in software that answers like the device: the PIN it wants (if any), and the
// number of key agreements it made.
struct SoftYubiKey {
  std::array<std::uint8_t, 32> scalar{};
  std::optional<std::string> pin;
  int agreements = 0;
  int point_reads = 0;

  explicit SoftYubiKey(std::uint8_t seed = 0x42) { scalar.fill(seed); }

  VaultDevice device() {
    VaultDevice d;
    d.read_point = [this](std::uint8_t) -> Result<std::array<std::uint8_t, 65>, std::string> {
      ++point_reads;
      return *p256_public_point(scalar);
    };
    d.key_agreement =
        [this](std::optional<std::string_view> given, std::uint8_t,
               std::span<const std::uint8_t, 65> peer) -> Result<SecretBytes, std::string> {
      if (pin && !given) return fail(std::string("this slot needs the PIV PIN"));
      if (pin && *given != *pin) return fail(std::string("wrong PIN"));
      ++agreements;
      auto x = p256_shared_x(scalar, peer);
      if (!x) return fail(std::string("bad point"));
      return std::move(*x);
    };
    return d;
  }
};

inline VaultEntry entry(std::string label, std::string provider, std::string_view secret) {
  return VaultEntry{std::move(label), std::move(provider), SecretString(secret)};
}

}  // namespace fv::test
