// One stored API key, and an open vault.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/src/secret.h"
#include "core/src/sha256.h"

namespace fv {

struct VaultEntry {
  std::string label;
  std::string provider;
  SecretString secret;  // its storage, spare capacity included, is wiped when released
};

struct VaultYubiKeyPart {
  std::uint8_t slot = 0;
  std::array<std::uint8_t, 65> epk{};  // ephemeral P-256 point, uncompressed SEC 1
};

// Key-derivation settings, fixed when the vault is created.
struct VaultHeader {
  std::uint32_t m_kib = 65536;
  std::uint32_t t = 3;
  std::uint32_t p = 1;
  std::array<std::uint8_t, 16> salt{};
  std::optional<VaultYubiKeyPart> yubikey;
};

struct UnlockedVault {
  std::vector<VaultEntry> entries;  // in the order they were added
  VaultHeader header;
  SecretBytes key;  // 32 bytes
  // The SHA-256 of the file's bytes as this vault opened or last saved them; none before its
  // first save. A file on disk with other bytes is not this vault's to write over.
  std::optional<Sha256Digest> file_digest;
};

}  // namespace fv
