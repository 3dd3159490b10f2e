// The vault file on disk: its place, saving with a read-back check, and opening.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/result.h"
#include "src/apivault/vault_entry.h"
#include "src/apivault/vault_key.h"

namespace fv {

// The home folder (USERPROFILE when HOME is not set) joined with
// .config/ferrovantis/apikey-vault.fvv; none without a home folder.
std::optional<std::filesystem::path> vault_file_path();

// The vault file's text; none when there is no file. A file that is not a regular one, is larger
// than any vault file, cannot be read or is not UTF-8 text gives the reason, which names the file.
Result<std::optional<std::string>, std::string> read_vault_file(const std::filesystem::path& path);

// Seals the entries under the vault's key and header, replaces the file through a flushed
// owner-only temporary file in an owner-only folder, and reads it back. The vault itself is never
// changed. A failure to write names the file. Once the new text has replaced the file (also when
// a later step fails) `written` receives its digest, since the file is then the vault's own.
Result<void, std::string> save_vault_to(const std::filesystem::path& path,
                                        const UnlockedVault& vault,
                                        std::optional<Sha256Digest>* written = nullptr);

// Whether the file at `path` still holds the bytes `vault` was opened from or last saved as. A
// missing or unreadable file, or a vault that was never saved, is not.
bool vault_file_unchanged(const std::filesystem::path& path, const UnlockedVault& vault);

// YubiKey access is offered (with the PIN) only when the file's header asks for it.
Result<UnlockedVault, std::string> open_vault(std::string_view file_text,
                                              std::string_view passphrase,
                                              std::optional<std::string_view> pin,
                                              const VaultDevice& device);

}  // namespace fv
