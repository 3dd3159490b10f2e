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

// What a failed save left at the vault path.
enum class VaultSaveFailure {
  kNotWritten,   // the file stands as it was: the save failed before the rename
  kNotOwnFile,   // the file was no longer the vault's own (see vault_file_unchanged) and stands as
                 // it was; what was not done is the caller's to say, so the message is empty
  kNotReadBack,  // the new text was renamed over the file but did not read back as written
  kNotFlushed,   // the new text stands in the file and read back, but its folder could not be
                 // flushed: it may not have reached the disk
};

struct VaultSaveError {
  VaultSaveFailure failure = VaultSaveFailure::kNotWritten;
  std::string message;
};

// Seals the entries under the vault's key and header, replaces the file through a flushed
// owner-only temporary file in an owner-only folder, and reads it back. The file must still be
// the vault's own before anything is written and again once the temporary file is flushed,
// immediately before the rename, so a file swapped in meanwhile is left as it stands. The vault
// itself is never changed. A failure to write names the file. Whenever the new text was renamed
// over the file (also when a later step fails) `written` receives its digest: the file is then
// the vault's own.
Result<void, VaultSaveError> save_vault_to(const std::filesystem::path& path,
                                           const UnlockedVault& vault,
                                           std::optional<Sha256Digest>* written = nullptr);

// Whether the file at `path` is still the vault's own: the bytes it was opened from or last
// saved as, or for a vault never saved, no file at all. A file that cannot be read is not.
bool vault_file_unchanged(const std::filesystem::path& path, const UnlockedVault& vault);

// YubiKey access is offered (with the PIN) only when the file's header asks for it.
Result<UnlockedVault, std::string> open_vault(std::string_view file_text,
                                              std::string_view passphrase,
                                              std::optional<std::string_view> pin,
                                              const VaultDevice& device);

}  // namespace fv
