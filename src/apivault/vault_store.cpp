#include "src/apivault/vault_store.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include <nlohmann/json.hpp>

#include "src/antelope/util.h"
#include "src/apivault/vault_format.h"
#include "src/apivault/vault_json.h"
#include "src/guardfiles/guard_files.h"
#include "src/platform/platform.h"
#include "src/platform/write_all.h"

namespace fv {
namespace fs = std::filesystem;
namespace {

using json = nlohmann::json;

constexpr std::string_view kNotReadBack =
    "the vault file didn't read back correctly — the change was NOT saved";
constexpr std::string_view kWrongKey = "wrong passphrase or YubiKey (or the file was changed)";

// Owner-only from the moment it exists, and set again on the open file so that a temporary
// file left behind with a wider mode never carries the vault.
Result<void, std::string> write_vault_file(const fs::path& path, std::string_view text) {
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  if (error) return fail(error.message());

  fs::path tmp = path;
  tmp.replace_extension("fvv.tmp");
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(os_error_text(errno));
  int failure = 0;
  if (::fchmod(fd, 0600) != 0 || !write_all(fd, text) || !full_flush(fd)) failure = errno;
  if (::close(fd) != 0 && failure == 0 && errno != EINTR) failure = errno;
  if (failure != 0) return fail(os_error_text(failure));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(os_error_text(errno));
  // The new name is on storage only once the folder is.
  if (!flush_folder(path.parent_path())) return fail(os_error_text(errno));
  return {};
}

bool same_header(const VaultHeader& a, const VaultHeader& b) {
  if (a.m_kib != b.m_kib || a.t != b.t || a.p != b.p || a.salt != b.salt) return false;
  if (a.yubikey.has_value() != b.yubikey.has_value()) return false;
  return !a.yubikey || (a.yubikey->slot == b.yubikey->slot && a.yubikey->epk == b.yubikey->epk);
}

std::string text_member(const json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The opened bytes as entries: UTF-8, trailing white space (the padding) removed, a JSON array.
std::optional<std::vector<VaultEntry>> entries_of(const SecretBytes& opened) {
  const std::string_view text(reinterpret_cast<const char*>(opened.data()), opened.size());
  if (!is_valid_utf8(text)) return std::nullopt;
  return parse_vault_entries_json(trim_white_space(text));
}

Result<void, std::string> read_back(const fs::path& path, const UnlockedVault& vault) {
  const auto read = read_file_if_exists(path);
  if (!read) return fail(read.error());
  if (!read->has_value()) {
    return fail(std::string("the vault file is missing after saving — the change was NOT saved"));
  }
  const std::string& text = **read;
  const auto header = parse_vault_header(text);
  if (!header || !same_header(*header, vault.header)) return fail(std::string(kNotReadBack));
  const json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail(std::string(kNotReadBack));
  const auto nonce = parse_vault_nonce(text_member(doc, "nonce"));
  const auto sealed = decode_hex(text_member(doc, "ct"));
  if (!nonce || !sealed) return fail(std::string(kNotReadBack));
  const auto opened = open_vault_bytes(*sealed, vault.key, *nonce, vault_header_line(*header));
  if (!opened) return fail(std::string(kNotReadBack));
  const auto entries = entries_of(*opened);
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

std::optional<fs::path> vault_file_path() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) home = std::getenv("USERPROFILE");
  if (home == nullptr) return std::nullopt;
  return fs::path(home) / ".config" / "ferrovantis" / "apikey-vault.fvv";
}

Result<void, std::string> save_vault(const UnlockedVault& vault) {
  const auto path = vault_file_path();
  if (!path) return fail(std::string("no home folder"));
  return save_vault_to(*path, vault);
}

Result<void, std::string> save_vault_to(const fs::path& path, const UnlockedVault& vault) {
  std::optional<std::vector<std::uint8_t>> sealed;
  std::array<std::uint8_t, kVaultNonceBytes> nonce{};
  {
    const SecretString plain_json = vault_entries_json(vault.entries);
    const auto padded = padded_vault_plaintext(plain_json.view());
    if (!padded) return fail(std::string("too much data for the vault"));
    if (!fill_random(nonce)) {
      return fail(std::string("no secure randomness available from the operating system"));
    }
    sealed = seal_vault_bytes(*padded, vault.key, nonce, vault_header_line(vault.header));
  }
  if (!sealed) return fail(std::string("encryption failed"));
  const auto written = write_vault_file(path, vault_file_text(vault.header, nonce, *sealed));
  if (!written) return written;
  return read_back(path, vault);
}

Result<UnlockedVault, std::string> open_vault(std::string_view file_text,
                                              std::string_view passphrase,
                                              std::optional<std::string_view> pin,
                                              const VaultDevice& device) {
  auto header = parse_vault_header(file_text);
  if (!header) return fail(header.error());
  const json doc = json::parse(file_text, nullptr, false);
  const auto nonce = parse_vault_nonce(text_member(doc, "nonce"));
  const auto sealed = decode_hex(text_member(doc, "ct"));
  if (!nonce || !sealed) return fail(std::string("vault file is damaged"));

  std::optional<YubiKeyAccess> access;
  if (header->yubikey) access = YubiKeyAccess{&device, pin};
  auto key = derive_vault_key(passphrase, *header, access);
  if (!key) return fail(key.error());

  const auto opened = open_vault_bytes(*sealed, *key, *nonce, vault_header_line(*header));
  if (!opened) return fail(std::string(kWrongKey));
  auto entries = entries_of(*opened);
  if (!entries) return fail(std::string("vault contents are damaged"));
  return UnlockedVault{std::move(*entries), *header, std::move(*key)};
}

}  // namespace fv
