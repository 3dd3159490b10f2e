/*
 * Moves the vault between memory and its file. Opening parses the header and sealed part, derives
 * the key, decrypts and parses the entries, and remembers a digest of the file's text. Saving runs
 * the other way: entries to JSON, padding, sealing, an atomic replacement, and then a read-back
 * compared with memory. The digest ties the two together, because a save goes ahead only while the
 * file still matches it. A caller that saves more than once must therefore store the digest each
 * save hands back in the vault.
 */
#include "src/apivault/vault_store.h"

#include <span>

#include "src/apivault/vault_format.h"
#include "src/apivault/vault_json.h"
#include "src/base/files.h"
#include "src/base/random.h"
#include "src/base/utf8.h"

namespace fv {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kNotReadBack =
    "the vault file didn't read back correctly — the change was NOT saved";
constexpr std::string_view kWrongKey = "wrong passphrase or YubiKey (or the file was changed)";

Failure<VaultSaveError> save_failure(VaultSaveFailure failure, std::string message = {}) {
  return fail(VaultSaveError{failure, std::move(message)});
}

Failure<VaultSaveError> not_written(std::string message) {
  return save_failure(VaultSaveFailure::kNotWritten, std::move(message));
}

// Replaces the file with `text` once it is checked to be the vault's own, before anything is
// written and again immediately before the rename. kNotFlushed here means only that the folder
// could not be flushed after the rename.
Result<void, VaultSaveError> write_vault_file(const fs::path& path, std::string_view text,
                                              const UnlockedVault& vault) {
  // Checked before the folder is touched, so a save refused here leaves the folder's permissions
  // alone as well.
  if (!vault_file_unchanged(path, vault)) return save_failure(VaultSaveFailure::kNotOwnFile);
  const std::string name = path.filename().string();
  // The folder says which files are there: no one else may list it (older versions made it open).
  const auto made = create_owner_only_folders(path.parent_path());
  if (!made) {
    return not_written(name + " can't be saved — its folder can't be made: " + made.error());
  }
  const auto closed = make_folder_owner_only(path.parent_path());
  if (!closed) {
    return not_written(name +
                       " can't be saved — its folder can't be made owner-only: " + closed.error());
  }
  // A sync tool's copy or a restored backup may arrive while the new file is written and flushed.
  bool changed = false;
  // The writer reports every failure as text, so the callback sets `changed` to tell a swapped
  // file from a failed write. Its own error text is never shown.
  const auto written =
      write_file_atomic_appending_tmp(path, text, [&]() -> Result<void, std::string> {
        if (vault_file_unchanged(path, vault)) return {};
        changed = true;
        return fail(std::string("no longer the vault's own file"));
      });
  if (changed) return save_failure(VaultSaveFailure::kNotOwnFile);
  if (written) return {};
  // This prefix marks the one failure that comes after the rename. Any other error means the old
  // file still stands.
  if (written.error().starts_with(kWrittenNotFlushed)) {
    return save_failure(VaultSaveFailure::kNotFlushed, name + " " + written.error());
  }
  return not_written(name + " can't be saved — " + written.error());
}

Sha256Digest file_digest(std::string_view text) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Compares the fields that derive_vault_key reads, so equal headers lead the same passphrase to
// the same key.
bool same_header(const VaultHeader& a, const VaultHeader& b) {
  if (a.m_kib != b.m_kib || a.t != b.t || a.p != b.p || a.salt != b.salt) return false;
  if (a.yubikey.has_value() != b.yubikey.has_value()) return false;
  // Presence is known to be equal here, so checking `a` alone is enough before both are
  // dereferenced.
  return !a.yubikey || (a.yubikey->slot == b.yubikey->slot && a.yubikey->epk == b.yubikey->epk);
}

// The opened bytes as entries: UTF-8, trailing white space (the padding) removed, a JSON array.
std::optional<std::vector<VaultEntry>> entries_of(const SecretBytes& opened) {
  const std::string_view text(reinterpret_cast<const char*>(opened.data()), opened.size());
  return parse_vault_entries_json(trim_white_space(text));
}

// Opens the file from disk as a later unlock would, but with the key already in memory, so neither
// Argon2id nor the YubiKey runs again.
Result<void, std::string> read_back(const fs::path& path, const UnlockedVault& vault) {
  const auto read = read_vault_file(path);
  if (!read) return fail(read.error());
  if (!read->has_value()) {
    return fail(std::string("the vault file is missing after saving — the change was NOT saved"));
  }
  const std::string& text = **read;
  const auto header = parse_vault_header(text);
  // The key is not derived again from this header, so the comparison is what shows that a later
  // unlock would arrive at the same key.
  if (!header || !same_header(*header, vault.header)) return fail(std::string(kNotReadBack));
  const auto sealed = parse_vault_sealed_part(text);
  if (!sealed) return fail(std::string(kNotReadBack));
  const auto opened =
      open_vault_bytes(sealed->ct, vault.key, sealed->nonce, vault_header_line(*header));
  if (!opened) return fail(std::string(kNotReadBack));
  const auto entries = entries_of(*opened);
  // Equal sizes are needed before the loop, which uses one index for both lists. Order counts too:
  // the same entries in another order fail.
  if (!entries || entries->size() != vault.entries.size()) return fail(std::string(kNotReadBack));
  for (std::size_t i = 0; i < entries->size(); ++i) {
    const VaultEntry& got = (*entries)[i];
    const VaultEntry& want = vault.entries[i];
    if (got.label != want.label || got.provider != want.provider ||
        got.secret.view() != want.secret.view()) {
      return fail(std::string(kNotReadBack));
    }
  }
  return {};
}

}  // namespace

Result<std::optional<std::string>, std::string> read_vault_file(const fs::path& path) {
  const std::string name = path.filename().string();
  auto text = read_regular_file(path, kVaultMaxFileBytes);
  if (!text) {
    // The reader's own refusals start with the name; the system's reasons do not.
    if (text.error().starts_with(name + " ")) return text;
    return fail(name + " can't be read — " + text.error());
  }
  // A missing file is a success holding no text; it skips this check and is returned as it is.
  if (*text && !is_valid_utf8(**text)) {
    return fail(name + " is not UTF-8 text — refusing to read it");
  }
  return text;
}

std::optional<fs::path> vault_file_path() {
  const auto home = home_folder_or_user_profile();
  if (!home) return std::nullopt;
  return *home / ".config" / "ferrovantis" / "apikey-vault.fvv";
}

Result<void, VaultSaveError> save_vault_to(const fs::path& path, const UnlockedVault& vault,
                                           std::optional<Sha256Digest>* written) {
  std::optional<std::vector<std::uint8_t>> sealed;
  std::array<std::uint8_t, kVaultNonceBytes> nonce{};
  {
    // The block ends the life of the plain JSON and the padded text before any file work starts.
    const SecretString plain_json = vault_entries_json(vault.entries);
    const auto padded = padded_vault_plaintext(plain_json.view());
    if (!padded) return not_written(std::string("too much data for the vault"));
    // An open vault keeps the same key from save to save, so each save draws a fresh nonce.
    // Without random bytes nothing is sealed.
    if (!fill_random(nonce)) {
      return not_written(std::string("no secure randomness available from the operating system"));
    }
    sealed = seal_vault_bytes(*padded, vault.key, nonce, vault_header_line(vault.header));
  }
  if (!sealed) return not_written(std::string("encryption failed"));
  const std::string text = vault_file_text(vault.header, nonce, *sealed);
  auto saved = write_vault_file(path, text, vault);
  // A failed folder flush does not stop here: the new text is in place, so the digest and the
  // read-back still follow, and `saved` carries the flush failure to the end.
  if (!saved && saved.error().failure != VaultSaveFailure::kNotFlushed) return saved;
  // The new text has replaced the file, which is the vault's own from now on, whatever follows.
  if (written) *written = file_digest(text);
  // A failed read-back outranks a failed flush, as only this error is then returned.
  if (auto back = read_back(path, vault); !back) {
    return save_failure(VaultSaveFailure::kNotReadBack, back.error());
  }
  return saved;
}

bool vault_file_unchanged(const fs::path& path, const UnlockedVault& vault) {
  if (!vault.file_digest) {
    // A vault never saved owns only an empty place (a missing folder included).
    std::error_code unknown;
    // The link itself is examined, not its target, so even a link that points nowhere counts as a
    // file in the way.
    return !fs::exists(fs::symlink_status(path, unknown));
  }
  const auto read = read_vault_file(path);
  // A file deleted since the vault was opened counts as changed, so a save does not bring it back.
  if (!read || !read->has_value()) return false;
  return file_digest(**read) == *vault.file_digest;
}

Result<UnlockedVault, std::string> open_vault(std::string_view file_text,
                                              std::string_view passphrase,
                                              std::optional<std::string_view> pin,
                                              const VaultDevice& device) {
  auto header = parse_vault_header(file_text);
  if (!header) return fail(header.error());
  // Parsed before the key is derived, so a damaged file fails without the slow stretching or a
  // request to the YubiKey.
  const auto sealed = parse_vault_sealed_part(file_text);
  if (!sealed) return fail(std::string("vault file is damaged"));

  std::optional<YubiKeyAccess> access;
  if (header->yubikey) access = YubiKeyAccess{&device, pin};
  auto key = derive_vault_key(passphrase, *header, access);
  if (!key) return fail(key.error());

  const auto opened = open_vault_bytes(sealed->ct, *key, sealed->nonce, vault_header_line(*header));
  // A wrong key and altered bytes both end in this one failure, so the message names both causes.
  if (!opened) return fail(std::string(kWrongKey));
  auto entries = entries_of(*opened);
  if (!entries) return fail(std::string("vault contents are damaged"));
  // The digest covers `file_text` as given, so callers must pass the file's exact text or the next
  // save will be refused.
  return UnlockedVault{std::move(*entries), *header, std::move(*key), file_digest(file_text)};
}

}  // namespace fv
