#include "src/apivault/vault_actions.h"

#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/src/hex.h"
#include "src/antelope/base58.h"
#include "src/apivault/key_detector.h"
#include "src/apivault/vault_format.h"
#include "src/apivault/vault_json.h"
#include "src/apivault/vault_store.h"
#include "src/base/files.h"
#include "src/base/random.h"
#include "src/base/text.h"
#include "src/base/utf8.h"
#include "src/yubikey/p256.h"

namespace fv {
namespace fs = std::filesystem;
namespace {

using json = nlohmann::json;

constexpr std::string_view kProviders[] = {"Anthropic", "OpenAI", "GitHub",       "Stripe", "AWS",
                                           "Google",    "Slack",  "Hugging Face", "Other"};
constexpr std::string_view kNoRandomness =
    "no secure randomness available from the operating system";
constexpr std::string_view kNoSuchKey = "no key with that name";
constexpr std::string_view kNoVault = "no vault yet — create one first";
constexpr std::string_view kNothingSaved = "nothing was saved";

using Outcome = Result<SecretString, std::string>;

SecretString body_of(std::string_view text) {
  return SecretString(text);
}

// First 4 characters, "…", last 4 for 16 characters or more; else "••••".
std::string redact_secret(std::string_view secret) {
  if (utf8_char_count(secret) < 16) return "••••";
  return first_chars(secret, 4) + "…" + last_chars(secret, 4);
}

std::string vault_status_body(const UnlockedVault* open, const std::optional<std::string>& file) {
  json entries = json::array();
  if (open) {
    for (const VaultEntry& entry : open->entries) {
      entries.push_back({{"label", entry.label},
                         {"provider", entry.provider},
                         {"redacted", redact_secret(entry.secret.view())}});
    }
  }
  json providers = json::array();
  for (std::string_view name : kProviders) providers.push_back(name);
  bool yubikey = false;
  if (file) {
    const auto header = parse_vault_header(*file);
    yubikey = header && header->yubikey.has_value();
  }
  const json body = {
      {"entries", std::move(entries)},     {"exists", file.has_value()},  {"ok", true},
      {"providers", std::move(providers)}, {"unlocked", open != nullptr}, {"yubikey", yubikey}};
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Also writes "vault {path}: {message} [{diag}]" to standard error for create and unlock.
std::string vault_error_body(std::string_view path, std::string_view diag,
                             std::string_view message) {
  json body = {{"error", message}, {"ok", false}};
  if (path == "/apivault/create" || path == "/apivault/unlock") {
    body["diag"] = diag;
    const std::string line = "vault " + std::string(path) + ": " + std::string(message) + " [" +
                             std::string(diag) + "]\n";
    std::fputs(line.c_str(), stderr);
  }
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The earlier file text when there is one, else the file read now (none when missing or
// unreadable).
std::optional<std::string> read_vault_text(const std::optional<std::string>& earlier,
                                           const fs::path& path) {
  if (earlier) return earlier;
  auto read = read_vault_file(path);
  if (!read) return std::nullopt;
  return std::move(*read);
}

// Removes every entry with exactly this label; "no key with that name" when none has it.
Result<void, std::string> remove_vault_entry(std::vector<VaultEntry>& entries,
                                             std::string_view label) {
  const std::size_t before = entries.size();
  std::erase_if(entries, [&](const VaultEntry& entry) { return entry.label == label; });
  if (entries.size() == before) return fail(std::string(kNoSuchKey));
  return {};
}

// What one request works with once the shared steps have run.
struct VaultCall {
  SharedVault& vault;
  VaultState& state;
  const VaultRequest& request;
  const fs::path& path;
  VaultClock::time_point now;
  std::optional<std::string> file;  // the vault file's text as read by the shared steps
  bool file_unreadable = false;     // something stands at the vault path that could not be read
  std::string_view diag;
};

SecretString error_reply(const VaultCall& call, std::string_view message) {
  return body_of(vault_error_body(call.request.path, call.diag, message));
}

SecretString status_reply(const VaultCall& call) {
  const UnlockedVault* open = call.state.open ? &*call.state.open : nullptr;
  return body_of(vault_status_body(open, read_vault_text(call.file, call.path)));
}

// Closes the open vault, which then has nothing left to write.
void close_vault(VaultState& state) {
  state.open.reset();
  state.last_used.reset();
}

// A file replaced under the open vault (a backup restored, a sync tool's copy) is someone's data:
// it is never written over nor removed on the open vault's word, and the vault closes.
SecretString refuse_changed_file(VaultCall& call, std::string_view not_done) {
  close_vault(call.state);
  return error_reply(call, call.path.filename().string() +
                               " changed on disk since it was unlocked — " + std::string(not_done) +
                               "; unlock it again");
}

// Saves the open vault with `entries` as its keys. It keeps them once its file holds them, also
// when the file may not have reached the disk (the answer says so); otherwise it stays as it was,
// so an answer that says nothing was saved means nothing changed. None on success, else the
// answer.
std::optional<SecretString> save_entries(VaultCall& call, std::vector<VaultEntry> entries) {
  UnlockedVault& open = *call.state.open;
  open.entries.swap(entries);  // the previous keys wait here until they are put back or wiped
  std::optional<Sha256Digest> written;
  const auto saved = save_vault_to(call.path, open, &written);
  if (written) open.file_digest = *written;
  if (saved) return std::nullopt;
  const VaultSaveFailure failure = saved.error().failure;
  if (failure == VaultSaveFailure::kNotOwnFile) return refuse_changed_file(call, kNothingSaved);
  if (failure != VaultSaveFailure::kNotFlushed) open.entries.swap(entries);
  return error_reply(call, saved.error().message);
}

bool is_vault_provider(std::string_view provider) {
  for (std::string_view name : kProviders) {
    if (provider == name) return true;
  }
  return false;
}

bool is_hex_text(std::string_view text) {
  for (char c : text) {
    if (hex_digit_value(c) < 0) return false;
  }
  return true;
}

std::optional<std::string_view> pin_of(const VaultRequest& request) {
  if (!request.pin) return std::nullopt;
  return request.pin->view();
}

bool looks_like_wallet_key(std::string_view secret) {
  if (secret.starts_with("PVT_")) return true;
  if (secret.size() == 51 && secret.front() == '5' && is_base58_text(secret)) return true;
  return secret.size() == 64 && is_hex_text(secret);
}

// Proves the device answers the key agreement for the slot before the vault depends on it, and
// returns the ephemeral point that the file keeps.
Result<std::array<std::uint8_t, 65>, std::string> bind_to_yubikey(const VaultCall& call) {
  const VaultDevice& device = call.vault.environment().device;
  const auto slot_point = device.read_point(call.request.slot);
  if (!slot_point) return fail(slot_point.error());
  if (!is_valid_p256_point(*slot_point)) {
    return fail(std::string("YubiKey slot key isn't a P-256 key"));
  }
  SecretBytes scalar(32);
  if (!fill_random(scalar)) return fail(std::string(kNoRandomness));
  const std::span<const std::uint8_t, 32> k(scalar.data(), 32);
  const auto epk = p256_public_point(k);
  const auto expected = p256_shared_x(k, *slot_point);
  if (!epk || !expected) return fail(std::string("bad random scalar — try again"));

  const auto answer = device.key_agreement(pin_of(call.request), call.request.slot, *epk);
  if (!answer) return fail(answer.error());
  if (!equal_constant_time(answer->data(), answer->size(), expected->data(), expected->size())) {
    return fail(std::string("the YubiKey's answer didn't match — vault not created"));
  }
  return *epk;
}

SecretString create_vault(VaultCall& call) {
  const VaultRequest& request = call.request;
  if (call.file) return error_reply(call, "a vault already exists");
  const bool yubikey_mode = request.yk == "1";
  const std::size_t chars = utf8_char_count(request.pass.view());
  if (chars < kVaultMinPassphraseChars) {
    return error_reply(call, "passphrase must be at least " +
                                 std::to_string(kVaultMinPassphraseChars) + " characters");
  }
  if (chars > kVaultMaxPassphraseChars) {
    return error_reply(call, "passphrase must be at most " +
                                 std::to_string(kVaultMaxPassphraseChars) + " characters");
  }
  const VaultEnvironment& environment = call.vault.environment();
  VaultHeader header;
  header.m_kib = environment.new_m_kib;
  header.t = environment.new_t;
  header.p = environment.new_p;
  if (!fill_random(header.salt)) return error_reply(call, kNoRandomness);

  std::optional<YubiKeyAccess> access;
  if (yubikey_mode) {
    const auto epk = bind_to_yubikey(call);
    if (!epk) return error_reply(call, epk.error());
    header.yubikey = VaultYubiKeyPart{request.slot, *epk};
    access = YubiKeyAccess{&environment.device, pin_of(request)};
  }
  auto key = derive_vault_key(request.pass.view(), header, access);
  if (!key) return error_reply(call, key.error());
  UnlockedVault created{{}, header, std::move(*key), std::nullopt};
  std::optional<Sha256Digest> written;
  const auto saved = save_vault_to(call.path, created, &written);
  // A vault file that arrived meanwhile (a sync tool's copy) is left as it stands.
  if (!saved && saved.error().failure == VaultSaveFailure::kNotOwnFile) {
    return error_reply(call, "a vault already exists");
  }
  // Once the new vault stands in its file it is open, also when the file may not have reached
  // the disk (the answer says so); any other failure releases it.
  if (!saved && saved.error().failure != VaultSaveFailure::kNotFlushed) {
    return error_reply(call, saved.error().message);
  }
  created.file_digest = written;
  call.state.open = std::move(created);
  call.state.last_used = call.now;
  if (!saved) return error_reply(call, saved.error().message);
  call.file.reset();  // the status reads the new file afresh
  return status_reply(call);
}

// A NUL byte is damage wherever it stands; the JSON reader would take it for the end of the text.
Result<UnlockedVault, std::string> open_vault_file(const VaultCall& call) {
  const std::string& text = *call.file;
  if (const std::size_t nul = text.find('\0'); nul != std::string::npos) {
    return fail(call.path.filename().string() + " is damaged — it holds a NUL byte at byte " +
                std::to_string(nul + 1));
  }
  return open_vault(text, call.request.pass.view(), pin_of(call.request),
                    call.vault.environment().device);
}

SecretString unlock_vault(VaultCall& call) {
  VaultState& state = call.state;
  if (state.locked_until && call.now < *state.locked_until) {
    return error_reply(call, "too many wrong tries — wait a minute and try again");
  }
  if (!call.file) return error_reply(call, kNoVault);
  auto opened = open_vault_file(call);
  if (opened) {
    state.open = std::move(*opened);
    state.last_used = call.now;
    state.failed_unlocks = 0;
    return status_reply(call);
  }
  if (state.failed_unlocks < UINT32_MAX) ++state.failed_unlocks;
  if (state.failed_unlocks >= kVaultFailuresBeforeLockOut) {
    state.failed_unlocks = 0;
    state.locked_until = call.now + kVaultLockOut;
  }
  call.vault.sleep(kVaultFailureDelay);
  return error_reply(call, opened.error());
}

SecretString lock_vault(VaultCall& call) {
  close_vault(call.state);
  return status_reply(call);
}

SecretString delete_vault(VaultCall& call) {
  if (call.request.confirm != "DELETE") return error_reply(call, "type DELETE to confirm");
  const bool on_disk = call.file || call.file_unreadable;
  // Checked immediately before the removal, so that only the removal itself lies between them.
  if (call.state.open && on_disk && !vault_file_unchanged(call.path, *call.state.open)) {
    return refuse_changed_file(call, "nothing was deleted");
  }
  // A damaged file goes as well: nothing can be recovered from it. Only the entry itself is
  // removed (a link, not what it points to), and a folder is never removed.
  const int removal_error = on_disk && ::unlink(call.path.c_str()) != 0 ? errno : 0;
  close_vault(call.state);
  if (removal_error != 0 && removal_error != ENOENT) {
    return error_reply(call, call.path.filename().string() + " can't be deleted — " +
                                 os_error_text(removal_error));
  }
  return body_of(vault_status_body(nullptr, std::nullopt));
}

SecretString copy_entry(VaultCall& call) {
  for (const VaultEntry& entry : call.state.open->entries) {
    if (entry.label != call.request.label) continue;
    call.state.last_used = call.now;
    SecretString reply("{\"ok\":true,\"secret\":");
    append_json_string(reply, entry.secret.view());
    reply.push_back('}');
    return reply;
  }
  return error_reply(call, kNoSuchKey);
}

SecretString remove_entry(VaultCall& call) {
  std::vector<VaultEntry> entries = call.state.open->entries;
  const auto removed = remove_vault_entry(entries, call.request.label);
  if (!removed) return error_reply(call, removed.error());
  if (auto refused = save_entries(call, std::move(entries))) return std::move(*refused);
  call.state.last_used = call.now;
  return status_reply(call);
}

SecretString add_entry(VaultCall& call) {
  const UnlockedVault& open = *call.state.open;
  const std::string label(trim_white_space(call.request.label));
  const std::string_view secret = trim_white_space(call.request.secret.view());
  const std::size_t label_chars = utf8_char_count(label);
  if (label_chars == 0 || label_chars > kVaultMaxLabelChars) {
    return error_reply(call, "give the key a name (1–60 characters)");
  }
  // The name is shown in every reply: a key pasted there would be stored and shown in clear.
  if (name_looks_like_key(label)) return error_reply(call, kNameLooksLikeKey);
  if (has_control_character(label)) {
    return error_reply(call, "name can't contain control characters");
  }
  if (!is_vault_provider(call.request.provider)) {
    return error_reply(call, "pick a provider from the list");
  }
  if (secret.size() < kVaultMinSecretBytes || secret.size() > kVaultMaxSecretBytes) {
    return error_reply(call, "the key must be " + std::to_string(kVaultMinSecretBytes) + "–" +
                                 std::to_string(kVaultMaxSecretBytes) + " characters");
  }
  for (char c : secret) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x21 || byte > 0x7E) {
      return error_reply(
          call, "the key must be one line with no spaces (seed phrases are never accepted)");
    }
  }
  if (looks_like_wallet_key(secret)) {
    return error_reply(call,
                       "that looks like a wallet private key — Ferrovantis never holds wallet "
                       "keys; keep it in your wallet or on your YubiKey");
  }
  for (const VaultEntry& entry : open.entries) {
    if (equal_ignoring_ascii_case(entry.label, label)) {
      return error_reply(call, "you already have a key with that name");
    }
  }
  if (open.entries.size() >= kVaultMaxEntries) {
    return error_reply(call, "the vault holds up to " + std::to_string(kVaultMaxEntries) + " keys");
  }
  std::vector<VaultEntry> entries = open.entries;
  entries.push_back(VaultEntry{label, call.request.provider, SecretString(secret)});
  if (auto refused = save_entries(call, std::move(entries))) return std::move(*refused);
  call.state.last_used = call.now;
  return status_reply(call);
}

SecretString run_action(VaultCall& call) {
  const std::string& path = call.request.path;
  if (path == "/apivault/status") return status_reply(call);
  if (path == "/apivault/create") return create_vault(call);
  if (path == "/apivault/unlock") return unlock_vault(call);
  if (path == "/apivault/lock") return lock_vault(call);
  if (path == "/apivault/delete") return delete_vault(call);
  const bool entry_action =
      path == "/apivault/add" || path == "/apivault/remove" || path == "/apivault/copy";
  if (!entry_action) return error_reply(call, "unknown vault action");
  if (!call.state.open) {
    if (!call.file) return error_reply(call, kNoVault);
    return error_reply(call, "vault is locked — unlock it first");
  }
  if (path == "/apivault/add") return add_entry(call);
  if (path == "/apivault/remove") return remove_entry(call);
  return copy_entry(call);
}

}  // namespace

Outcome run_vault_request(SharedVault& vault, const VaultRequest& request) {
  const auto path = vault_file_path();
  if (!path) return fail(std::string("no home folder"));
  auto lock = vault.lock();
  if (!lock) return fail(std::string(kVaultUnavailable));
  VaultState& state = lock->state();
  const VaultClock::time_point now = vault.environment().now();
  close_idle_vault(state, now);
  auto file = read_vault_file(*path);
  // A file that cannot be read answers every action with the reason, except delete and the saves
  // of an open vault, which find that it is no longer the vault's own file.
  const bool saves_open_vault =
      state.open && (request.path == "/apivault/add" || request.path == "/apivault/remove");
  if (!file && request.path != "/apivault/delete" && !saves_open_vault) return fail(file.error());
  std::optional<std::string> text;
  if (file) text = std::move(*file);
  const std::string_view diag = request.pin ? "PIN received" : "no PIN received";
  VaultCall call{vault, state, request, *path, now, std::move(text), !file, diag};
  return run_action(call);
}

}  // namespace fv
