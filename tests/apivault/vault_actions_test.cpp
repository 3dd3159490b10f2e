#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/apivault/key_detector.h"
#include "src/apivault/vault_actions.h"
#include "src/apivault/vault_format.h"
#include "src/apivault/vault_state.h"
#include "src/apivault/vault_store.h"
#include "src/base/files.h"
#include "tests/apivault/vault_test_support.h"
#include "tests/support/fsync_stops.h"

namespace fv {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kPass = "twelve chars ok";

// A vault with a hand-turned clock, recorded sleeps and a software YubiKey.
struct Fixture {
  test::TempHome home;
  VaultClock::time_point now = VaultClock::time_point{} + 1000h;
  std::vector<std::chrono::seconds> sleeps;
  test::SoftYubiKey soft;
  bool clock_throws = false;
  std::unique_ptr<SharedVault> vault;

  Fixture() {
    VaultEnvironment environment;
    environment.now = [this] {
      if (clock_throws) throw std::runtime_error("clock");
      return now;
    };
    environment.sleep = [this](std::chrono::seconds s) { sleeps.push_back(s); };
    environment.device = soft.device();
    environment.new_m_kib = 19456;
    environment.new_t = 1;
    vault = std::make_unique<SharedVault>(std::move(environment));
  }

  Result<SecretString, std::string> raw(
      std::string path, std::initializer_list<std::pair<std::string, std::string>> fields = {}) {
    VaultRequest request;
    request.path = std::move(path);
    for (const auto& [name, value] : fields) {
      if (name == "pin") request.pin = SecretString(value);
      if (name == "pass") request.pass = SecretString(value);
      if (name == "yk") request.yk = value;
      if (name == "confirm") request.confirm = value;
      if (name == "label") request.label = value;
      if (name == "provider") request.provider = value;
      if (name == "secret") request.secret = SecretString(value);
    }
    return run_vault_request(*vault, request);
  }

  json call(std::string path,
            std::initializer_list<std::pair<std::string, std::string>> fields = {}) {
    auto reply = raw(std::move(path), fields);
    EXPECT_TRUE(reply) << reply.error();
    if (!reply) return json();
    return json::parse(reply->view());
  }

  json create() { return call("/apivault/create", {{"pass", std::string(kPass)}}); }
  json add(std::string label, std::string secret, std::string provider = "OpenAI") {
    return call("/apivault/add", {{"label", label}, {"provider", provider}, {"secret", secret}});
  }
};

std::string error_of(const json& reply) {
  EXPECT_EQ(reply.value("ok", true), false) << reply.dump();
  return reply.value("error", std::string("<none>"));
}

TEST(VaultActions, CreateGivesAnOpenEmptyVaultAndTheExactStatusBody) {
  Fixture f;
  auto reply = f.raw("/apivault/status");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->view(),
            "{\"entries\":[],\"exists\":false,\"ok\":true,\"providers\":[\"Anthropic\",\"OpenAI\","
            "\"GitHub\",\"Stripe\",\"AWS\",\"Google\",\"Slack\",\"Hugging Face\",\"Other\"],"
            "\"unlocked\":false,\"yubikey\":false}");
  const json created = f.call("/apivault/create", {{"pass", std::string(kPass)}, {"yk", "0"}});
  EXPECT_EQ(created["unlocked"], true);
  EXPECT_EQ(created["exists"], true);
  EXPECT_EQ(created["yubikey"], false);
  EXPECT_EQ(f.soft.point_reads + f.soft.agreements, 0);
  EXPECT_TRUE(std::filesystem::exists(test::vault_path(f.home)));
  EXPECT_EQ(error_of(f.create()), "a vault already exists");
}

TEST(VaultActions, PassphraseLengthIsCountedInCharacters) {
  Fixture f;
  EXPECT_EQ(error_of(f.call("/apivault/create", {{"pass", "elevenchars"}})),
            "passphrase must be at least 12 characters");
  EXPECT_EQ(error_of(f.call("/apivault/create", {{"pass", std::string(257, 'p')}})),
            "passphrase must be at most 256 characters");
  const json refused = f.call("/apivault/create", {{"pass", "üüüüüüüüüüü"}});
  EXPECT_EQ(refused["diag"], "no PIN received");
  EXPECT_EQ(f.call("/apivault/create", {{"pass", "üüüüüüüüüüüü"}})["unlocked"], true);
}

TEST(VaultActions, ErrorBodyCarriesDiagOnlyForCreateAndUnlockAndNeverThePin) {
  Fixture f;
  auto unlock = f.raw("/apivault/unlock", {{"pin", "12345678"}, {"pass", "x"}});
  ASSERT_TRUE(unlock);
  EXPECT_EQ(
      unlock->view(),
      "{\"diag\":\"PIN received\",\"error\":\"no vault yet — create one first\",\"ok\":false}");
  auto add = f.raw("/apivault/add", {{"pin", "12345678"}});
  ASSERT_TRUE(add);
  EXPECT_EQ(add->view(), "{\"error\":\"no vault yet — create one first\",\"ok\":false}");
  EXPECT_EQ(error_of(f.call("/apivault/nothing")), "unknown vault action");
  EXPECT_TRUE(f.sleeps.empty());
  f.create();
  f.call("/apivault/lock");
  for (const char* action : {"/apivault/add", "/apivault/remove", "/apivault/copy"}) {
    EXPECT_EQ(error_of(f.call(action, {{"label", "k"}})), "vault is locked — unlock it first")
        << action;
  }
}

TEST(VaultActions, CreateAndUnlockFailuresAreLoggedWithTheirDiagOnly) {
  Fixture f;
  testing::internal::CaptureStderr();
  f.call("/apivault/create", {{"pass", "short"}, {"pin", "987654"}});
  f.call("/apivault/unlock", {{"pass", "whatever"}});
  f.call("/apivault/delete", {{"confirm", "no"}});
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(logged,
            "vault /apivault/create: passphrase must be at least 12 characters [PIN received]\n"
            "vault /apivault/unlock: no vault yet — create one first [no PIN received]\n");
}

TEST(VaultActions, FiveWrongUnlocksLockOutForAMinuteEachAfterOneSecond) {
  Fixture f;
  f.create();
  f.call("/apivault/lock");
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(error_of(f.call("/apivault/unlock", {{"pass", "wrong passphrase"}})),
              "wrong passphrase or YubiKey (or the file was changed)");
  }
  EXPECT_EQ(f.sleeps, std::vector<std::chrono::seconds>(5, 1s));
  f.now += 59s;
  EXPECT_EQ(error_of(f.call("/apivault/unlock", {{"pass", std::string(kPass)}})),
            "too many wrong tries — wait a minute and try again");
  EXPECT_EQ(f.sleeps.size(), 5u);
  EXPECT_EQ(f.call("/apivault/status")["unlocked"], false);
  f.now += 1s;
  EXPECT_EQ(f.call("/apivault/unlock", {{"pass", std::string(kPass)}})["unlocked"], true);
}

TEST(VaultActions, ASuccessResetsTheFailureCount) {
  Fixture f;
  f.create();
  const auto wrong = [&](int times) {
    for (int i = 0; i < times; ++i) f.call("/apivault/unlock", {{"pass", "wrong passphrase"}});
  };
  wrong(4);
  EXPECT_EQ(f.call("/apivault/unlock", {{"pass", std::string(kPass)}})["unlocked"], true);
  wrong(4);
  EXPECT_EQ(f.call("/apivault/unlock", {{"pass", std::string(kPass)}})["unlocked"], true);
  EXPECT_EQ(f.sleeps.size(), 8u);
}

TEST(VaultActions, FailedUnlockOfAnOpenVaultLeavesItOpenAndNoFileIsNotCounted) {
  Fixture f;
  for (int i = 0; i < 6; ++i) f.call("/apivault/unlock", {{"pass", "x"}});
  EXPECT_TRUE(f.sleeps.empty());
  f.create();
  f.add("k1", "sk-live-abcdefgh");
  f.call("/apivault/unlock", {{"pass", "wrong passphrase"}});
  const json status = f.call("/apivault/status");
  EXPECT_EQ(status["unlocked"], true);
  EXPECT_EQ(status["entries"].size(), 1u);
}

TEST(VaultActions, IdleVaultClosesAfterMoreThan300SecondsAndAutoLockClosesItToo) {
  Fixture f;
  f.create();
  f.now += 300s;
  EXPECT_EQ(f.call("/apivault/status")["unlocked"], true);  // status does not renew
  f.now += 1ns;
  EXPECT_EQ(f.call("/apivault/status")["unlocked"], false);

  f.call("/apivault/unlock", {{"pass", std::string(kPass)}});
  f.now += 200s;
  f.add("renews", "abcdefgh1");
  f.now += 300s;
  vault_auto_lock_pass(*f.vault);
  EXPECT_EQ(f.call("/apivault/status")["unlocked"], true);
  f.now += 1s;
  vault_auto_lock_pass(*f.vault);
  auto lock = f.vault->lock();
  ASSERT_TRUE(lock);
  EXPECT_FALSE(lock->state().open);
  EXPECT_FALSE(lock->state().last_used);
}

TEST(VaultActions, ARequestTimeBeforeTheLastUseCountsAsNoIdleTime) {
  VaultState state;
  state.open.emplace();
  state.last_used = VaultClock::time_point{} + 1000s;
  close_idle_vault(state, VaultClock::time_point{});
  EXPECT_TRUE(state.open);
}

TEST(VaultActions, AddRulesAnswerTheirMessagesInOrder) {
  Fixture f;
  f.create();
  struct Case {
    std::string label, provider, secret, message;
  };
  const Case cases[] = {
      {"  ", "OpenAI", "abcdefgh", "give the key a name (1–60 characters)"},
      {std::string(61, 'n'), "OpenAI", "abcdefgh", "give the key a name (1–60 characters)"},
      {"ghp_" + std::string(36, 'a'), "OpenAI", "abcdefgh", std::string(kNameLooksLikeKey)},
      {"my sk-ant-api03-" + std::string(40, 'x') + " key", "OpenAI", "abcdefgh",
       std::string(kNameLooksLikeKey)},
      {"word " + std::string(24, 'w'), "OpenAI", "abcdefgh", std::string(kNameLooksLikeKey)},
      {std::string(12, '\x01') + std::string(12, 'w'), "OpenAI", "abcdefgh",
       std::string(kNameLooksLikeKey)},
      {"tab\there", "OpenAI", "abcdefgh", "name can't contain control characters"},
      {"c1 \xc2\x85x", "OpenAI", "abcdefgh", "name can't contain control characters"},
      {"ok", "openai", "abcdefgh", "pick a provider from the list"},
      {"ok", " OpenAI", "abcdefgh", "pick a provider from the list"},
      {"ok", "XPR / WebAuth", "abcdefgh", "pick a provider from the list"},
      {"ok", "OpenAI", "  abcdefg ", "the key must be 8–512 characters"},
      {"ok", "OpenAI", std::string(513, 'k'), "the key must be 8–512 characters"},
      {"ok", "OpenAI", "abcd efgh",
       "the key must be one line with no spaces (seed phrases are never accepted)"},
      {"ok", "OpenAI", "abcd\tefgh",
       "the key must be one line with no spaces (seed phrases are never accepted)"},
      {"ok", "OpenAI", "abcdéfgh",
       "the key must be one line with no spaces (seed phrases are never accepted)"},
      {"ok", "OpenAI", "PVT_K1_abc",
       "that looks like a wallet private key — Ferrovantis never holds wallet keys; keep it in "
       "your wallet or on your YubiKey"},
      {"ok", "OpenAI", "5" + std::string(50, 'K'),
       "that looks like a wallet private key — Ferrovantis never holds wallet keys; keep it in "
       "your wallet or on your YubiKey"},
      {"ok", "OpenAI", std::string(32, 'a') + std::string(32, 'F'),
       "that looks like a wallet private key — Ferrovantis never holds wallet keys; keep it in "
       "your wallet or on your YubiKey"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(f.add(c.label, c.secret, c.provider)), c.message) << c.label << c.secret;
  }
  // Near misses of the wallet-key shapes are ordinary keys.
  EXPECT_EQ(f.add("a", "5" + std::string(49, 'K'))["ok"], true);
  EXPECT_EQ(f.add("b", "5" + std::string(49, 'K') + "0")["ok"], true);  // '0' is no base58 digit
  EXPECT_EQ(f.add("c", std::string(63, 'a'))["ok"], true);
  EXPECT_EQ(f.add("d", "pvt_lowercase")["ok"], true);
  EXPECT_EQ(f.add("x", std::string(512, 'k'))["ok"], true);
  // A name of short words is a name, however long.
  EXPECT_EQ(f.add(std::string(23, 'n') + " " + std::string(23, 'n'), "abcdefgh")["ok"], true);
}

TEST(VaultActions, EntriesAreTrimmedRedactedAndFoundOnlyByTheirExactLabel) {
  Fixture f;
  f.create();
  const json added = f.add("  Main key \u00a0", " \tsk-0123456789abcdefWXYZ\n", "Anthropic");
  ASSERT_EQ(added["entries"].size(), 1u);
  EXPECT_EQ(added["entries"][0],
            json({{"label", "Main key"}, {"provider", "Anthropic"}, {"redacted", "sk-0…WXYZ"}}));
  EXPECT_EQ(f.add("short", "abcdefgh")["entries"][1]["redacted"], "••••");
  EXPECT_EQ(error_of(f.add("MAIN KEY", "abcdefgh")), "you already have a key with that name");

  for (const char* label : {"main key", " Main key", "Main key "}) {
    EXPECT_EQ(error_of(f.call("/apivault/copy", {{"label", label}})), "no key with that name");
    EXPECT_EQ(error_of(f.call("/apivault/remove", {{"label", label}})), "no key with that name");
  }
  auto copy = f.raw("/apivault/copy", {{"label", "Main key"}});
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->view(), "{\"ok\":true,\"secret\":\"sk-0123456789abcdefWXYZ\"}");

  const json removed = f.call("/apivault/remove", {{"label", "Main key"}});
  ASSERT_EQ(removed["entries"].size(), 1u);
  EXPECT_EQ(removed["entries"][0]["label"], "short");

  // The file holds exactly what the open vault holds.
  const auto reopened =
      open_vault(test::read_text(test::vault_path(f.home)), kPass, std::nullopt, VaultDevice{});
  ASSERT_TRUE(reopened);
  ASSERT_EQ(reopened->entries.size(), 1u);
  EXPECT_EQ(reopened->entries[0].label, "short");
  EXPECT_EQ(reopened->entries[0].secret.view(), "abcdefgh");
}

TEST(VaultActions, TheVaultHolds200Entries) {
  Fixture f;
  f.create();
  {
    // Filled directly: 200 saves through the route would only test the same path again.
    auto lock = f.vault->lock();
    ASSERT_TRUE(lock);
    for (int i = 0; i < 199; ++i) {
      lock->state().open->entries.push_back(
          test::entry("key " + std::to_string(i), "Other", "secret-" + std::to_string(i)));
    }
  }
  EXPECT_EQ(f.add("key 199", "secret-199")["entries"].size(), 200u);
  EXPECT_EQ(error_of(f.add("key 200", "secret-200")), "the vault holds up to 200 keys");
  const auto reopened =
      open_vault(test::read_text(test::vault_path(f.home)), kPass, std::nullopt, VaultDevice{});
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->entries.size(), 200u);
}

TEST(VaultActions, DeleteNeedsTheExactWordAndLeavesNoFile) {
  Fixture f;
  EXPECT_EQ(f.call("/apivault/delete", {{"confirm", "DELETE"}})["exists"], false);
  f.create();
  EXPECT_EQ(error_of(f.call("/apivault/delete", {{"confirm", "delete"}})),
            "type DELETE to confirm");
  EXPECT_EQ(error_of(f.call("/apivault/delete", {{"confirm", " DELETE"}})),
            "type DELETE to confirm");
  EXPECT_EQ(f.call("/apivault/status")["unlocked"], true);
  const json deleted = f.call("/apivault/delete", {{"confirm", "DELETE"}});
  EXPECT_EQ(deleted["exists"], false);
  EXPECT_EQ(deleted["unlocked"], false);
  EXPECT_FALSE(std::filesystem::exists(test::vault_path(f.home)));
}

TEST(VaultActions, StatusOfAFileThatIsNoVaultSaysItExists) {
  Fixture f;
  std::filesystem::create_directories(test::vault_path(f.home).parent_path());
  test::write_text(test::vault_path(f.home), "garbage");
  const json status = f.call("/apivault/status");
  EXPECT_EQ(status["exists"], true);
  EXPECT_EQ(status["yubikey"], false);
  EXPECT_EQ(error_of(f.call("/apivault/unlock", {{"pass", std::string(kPass)}})),
            "not a Ferrovantis vault file");
}

// Whatever stands at the vault path, a request answers at once, leaves the vault lock free, and
// delete removes it; every other action keeps answering the reason.
TEST(VaultActions, AnUnreadableVaultFileIsAnsweredAtOnceAndCanStillBeDeleted) {
  const struct {
    const char* what;
    std::function<void(const std::filesystem::path&)> plant;
    std::string message;
  } cases[] = {
      {"text that is not UTF-8",
       [](const std::filesystem::path& path) { test::write_text(path, "\xFF\xFE vault"); },
       "apikey-vault.fvv is not UTF-8 text — refusing to read it"},
      {"a pipe",
       [](const std::filesystem::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       "apikey-vault.fvv is not a regular file — refusing to read it"},
      {"a link to a device",
       [](const std::filesystem::path& path) {
         std::filesystem::create_symlink("/dev/zero", path);
       },
       "apikey-vault.fvv is a symbolic link — refusing to follow it"},
      {"a 300 MB file",
       [](const std::filesystem::path& path) {
         test::write_text(path, "");
         ASSERT_EQ(::truncate(path.c_str(), 300LL * 1000 * 1000), 0);
       },
       "apikey-vault.fvv is larger than " + std::to_string(kVaultMaxFileBytes) +
           " bytes — refusing to read it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    f.create();
    const std::filesystem::path path = test::vault_path(f.home);
    std::filesystem::remove(path);
    c.plant(path);
    for (const char* action : {"/apivault/status", "/apivault/unlock", "/apivault/create",
                               "/apivault/lock", "/apivault/copy"}) {
      const auto reply = f.raw(action, {{"pass", std::string(kPass)}, {"confirm", "DELETE"}});
      ASSERT_FALSE(reply) << action;
      EXPECT_EQ(reply.error(), c.message) << action;
    }
    EXPECT_TRUE(f.vault->lock());  // not held by any of them
    EXPECT_TRUE(f.sleeps.empty());
    // What stands there now is not the open vault's file: a save refuses and closes the vault.
    EXPECT_EQ(error_of(f.add("fresh", "abcdefgh")),
              "apikey-vault.fvv changed on disk since it was unlocked — nothing was saved; unlock "
              "it again");
    EXPECT_FALSE(f.vault->lock()->state().open);
    const auto locked = f.raw("/apivault/add", {{"label", "fresh"}});
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error(), c.message);

    EXPECT_EQ(error_of(f.call("/apivault/delete", {{"confirm", "delete"}})),
              "type DELETE to confirm");
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path)));
    const json deleted = f.call("/apivault/delete", {{"confirm", "DELETE"}});
    EXPECT_EQ(deleted["exists"], false);
    EXPECT_EQ(deleted["unlocked"], false);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
    EXPECT_EQ(f.call("/apivault/status")["exists"], false);
    EXPECT_EQ(f.create()["unlocked"], true);
  }
}

// --- saves that fail at the disk or meet another vault file ---------------------------------

constexpr std::string_view kChanged =
    "apikey-vault.fvv changed on disk since it was unlocked — nothing was saved; unlock it again";

// What happens at one fsync call of a save: the first is the new file's flush, before the rename;
// the second the folder's, after it.
struct SaveStop {
  int at_fsync;
  int error;  // the errno the call fails with; 0: another vault file arrives meanwhile instead
};

// Renamed over the path, as a sync tool brings its copy.
void swap_in(const std::filesystem::path& path, const std::string& bytes) {
  const std::filesystem::path copy = path.string() + ".sync";
  test::write_text(copy, bytes);
  std::filesystem::rename(copy, path);
}

// Runs one request while the save's fsync calls stop as `stop` says; none when the system cannot
// stop them.
std::optional<json> call_with_stop(Fixture& f, const SaveStop& stop, const std::string& theirs,
                                   const std::function<json()>& request) {
  json reply;
  const bool ran = test::with_fsync_stops(
      [&](int n) {
        if (n != stop.at_fsync) return 0;
        if (stop.error == 0) swap_in(test::vault_path(f.home), theirs);
        return stop.error;
      },
      [&] { reply = request(); });
  if (!ran) return std::nullopt;
  return reply;
}

// Another vault's file, made in the fixture's home and deleted there again.
std::string another_vault_file(Fixture& f) {
  f.create();
  f.add("Their key", "t-secret-1234");
  std::string theirs = test::read_text(test::vault_path(f.home));
  f.call("/apivault/delete", {{"confirm", "DELETE"}});
  return theirs;
}

std::vector<std::string> labels_of(const json& reply) {
  std::vector<std::string> labels;
  for (const json& entry : reply["entries"]) labels.push_back(entry["label"]);
  return labels;
}

std::vector<std::string> labels_in_file(const test::TempHome& home) {
  const auto opened =
      open_vault(test::read_text(test::vault_path(home)), kPass, std::nullopt, VaultDevice{});
  EXPECT_TRUE(opened) << opened.error();
  std::vector<std::string> labels;
  if (opened) {
    for (const VaultEntry& entry : opened->entries) labels.push_back(entry.label);
  }
  return labels;
}

// An answer that says nothing was saved means nothing changed: the open vault and its file stay
// as they were, and the next save keeps every key. Once the new file stands (only its folder's
// flush failed) the open vault holds the change as the file does, and the answer says the file
// may not have reached the disk. Another vault file that arrives at any moment before the rename
// is never written over, nor afterwards once it is there.
TEST(VaultActions, ASaveThatFailsLeavesTheOpenVaultAsItsFileIsAndTheAnswerSaysWhich) {
  using Labels = std::vector<std::string>;
  enum class Held { kBefore, kChange, kClosed };
  const struct {
    const char* what;
    SaveStop stop;
    std::string message;
    Held held;    // what the open vault holds afterwards
    bool theirs;  // the other vault file stands at the path afterwards
  } cases[] = {
      {"the new file cannot be flushed",
       {1, EIO},
       "apikey-vault.fvv can't be saved — " + os_error_text(EIO),
       Held::kBefore,
       false},
      {"another vault arrives while the new file is flushed",
       {1, 0},
       std::string(kChanged),
       Held::kClosed,
       true},
      {"the folder cannot be flushed",
       {2, EIO},
       "apikey-vault.fvv written, but may not have reached the disk: " + os_error_text(EIO),
       Held::kChange,
       false},
      {"another vault arrives after the rename",
       {2, 0},
       "the vault file didn't read back correctly — the change was NOT saved",
       Held::kBefore,
       true},
  };
  const struct {
    const char* what;
    std::function<json(Fixture&)> request;
    Labels changed;
  } actions[] = {
      {"add",
       [](Fixture& f) { return f.add("C key", "c-secret-1234"); },
       {"A key", "B key", "C key"}},
      {"remove",
       [](Fixture& f) {
         return f.call("/apivault/remove", {{"label", "A key"}});
       },
       {"B key"}},
  };
  for (const auto& c : cases) {
    for (const auto& action : actions) {
      SCOPED_TRACE(std::string(c.what) + ": " + action.what);
      Fixture f;
      const std::filesystem::path path = test::vault_path(f.home);
      const std::string theirs = another_vault_file(f);
      f.create();
      f.add("A key", "a-secret-1234");
      f.add("B key", "b-secret-1234");
      const std::string before = test::read_text(path);

      const auto reply = call_with_stop(f, c.stop, theirs, [&] { return action.request(f); });
      if (!reply) GTEST_SKIP() << "this system cannot stop a thread's fsync calls";
      EXPECT_EQ(error_of(*reply), c.message);
      EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
      const json status = f.call("/apivault/status");
      EXPECT_EQ(status["unlocked"], c.held != Held::kClosed);
      if (c.theirs) {
        EXPECT_TRUE(test::read_text(path) == theirs);
      } else if (c.held == Held::kBefore) {
        EXPECT_TRUE(test::read_text(path) == before);
      }
      if (c.held == Held::kClosed) continue;
      const Labels held = c.held == Held::kChange ? action.changed : Labels{"A key", "B key"};
      EXPECT_EQ(labels_of(status), held);
      if (!c.theirs) {
        EXPECT_EQ(labels_in_file(f.home), held);
      }

      // The next save keeps every key the open vault holds, or leaves another vault's file alone.
      const json next = f.add("D key", "d-secret-1234");
      if (c.theirs) {
        EXPECT_EQ(error_of(next), kChanged);
        EXPECT_TRUE(test::read_text(path) == theirs);
        continue;
      }
      Labels after = held;
      after.push_back("D key");
      EXPECT_EQ(labels_of(next), after);
      EXPECT_EQ(labels_in_file(f.home), after);
    }
  }
}

// A create meets the same moments: a vault file that arrived while the new one was written is
// left as it stands, and the new vault is open only once its file stands.
TEST(VaultActions, ACreateThatFailsOpensNothingUnlessItsFileStands) {
  const struct {
    const char* what;
    SaveStop stop;
    std::string message;
    bool open;
    bool theirs;
  } cases[] = {
      {"the new file cannot be flushed",
       {1, EIO},
       "apikey-vault.fvv can't be saved — " + os_error_text(EIO),
       false,
       false},
      {"another vault arrives while the new file is flushed",
       {1, 0},
       "a vault already exists",
       false,
       true},
      {"the folder cannot be flushed",
       {2, EIO},
       "apikey-vault.fvv written, but may not have reached the disk: " + os_error_text(EIO),
       true,
       false},
      {"another vault arrives after the rename",
       {2, 0},
       "the vault file didn't read back correctly — the change was NOT saved",
       false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    const std::filesystem::path path = test::vault_path(f.home);
    const std::string theirs = another_vault_file(f);
    const auto reply = call_with_stop(f, c.stop, theirs, [&] { return f.create(); });
    if (!reply) GTEST_SKIP() << "this system cannot stop a thread's fsync calls";
    EXPECT_EQ(error_of(*reply), c.message);
    EXPECT_EQ(f.call("/apivault/status")["unlocked"], c.open);
    if (c.theirs) {
      EXPECT_TRUE(test::read_text(path) == theirs);
    }
    if (c.open) {
      EXPECT_EQ(labels_in_file(f.home), std::vector<std::string>{});
      EXPECT_EQ(labels_of(f.add("A key", "a-secret-1234")), std::vector<std::string>{"A key"});
    }
  }
}

TEST(VaultActions, DeleteNeverRemovesAFolderAtTheVaultPath) {
  Fixture f;
  const std::filesystem::path path = test::vault_path(f.home);
  std::filesystem::create_directories(path / "inside");
  const auto reply = f.raw("/apivault/delete", {{"confirm", "DELETE"}});
  ASSERT_TRUE(reply);
  const std::string error = error_of(json::parse(reply->view()));
  EXPECT_TRUE(error == "apikey-vault.fvv can't be deleted — " + os_error_text(EISDIR) ||
              error == "apikey-vault.fvv can't be deleted — " + os_error_text(EPERM))
      << error;
  EXPECT_TRUE(std::filesystem::is_directory(path / "inside"));
}

TEST(VaultActions, YubiKeyVaultIsBoundToTheDeviceAndItsPin) {
  Fixture f;
  f.soft.pin = "123456";
  EXPECT_EQ(error_of(f.call("/apivault/create", {{"pass", std::string(kPass)}, {"yk", "1"}})),
            "this slot needs the PIV PIN");
  EXPECT_FALSE(std::filesystem::exists(test::vault_path(f.home)));
  const json created =
      f.call("/apivault/create", {{"pass", std::string(kPass)}, {"yk", "1"}, {"pin", "123456"}});
  EXPECT_EQ(created["yubikey"], true);
  EXPECT_EQ(created["unlocked"], true);
  EXPECT_EQ(f.soft.agreements, 2);  // the binding check and the key derivation
  f.call("/apivault/lock");

  const json refused = f.call("/apivault/unlock", {{"pass", std::string(kPass)}});
  EXPECT_EQ(error_of(refused), "this slot needs the PIV PIN");
  EXPECT_EQ(refused["diag"], "no PIN received");
  EXPECT_EQ(
      f.call("/apivault/unlock", {{"pass", std::string(kPass)}, {"pin", "123456"}})["unlocked"],
      true);

  // A different device key cannot open it.
  f.soft.scalar.fill(0x43);
  f.call("/apivault/lock");
  EXPECT_EQ(error_of(f.call("/apivault/unlock", {{"pass", std::string(kPass)}, {"pin", "123456"}})),
            "wrong passphrase or YubiKey (or the file was changed)");
}

TEST(VaultActions, CreateRefusesADeviceWhoseAnswerDoesNotMatchItsKey) {
  Fixture f;
  VaultEnvironment environment;
  environment.now = [&] { return f.now; };
  environment.new_m_kib = 19456;
  environment.new_t = 1;
  test::SoftYubiKey liar(0x11);
  test::SoftYubiKey other(0x22);
  environment.device.read_point = liar.device().read_point;
  environment.device.key_agreement = other.device().key_agreement;
  SharedVault vault(std::move(environment));
  VaultRequest request;
  request.path = "/apivault/create";
  request.pass = SecretString(kPass);
  request.yk = "1";
  const auto reply = run_vault_request(vault, request);
  ASSERT_TRUE(reply);
  EXPECT_EQ(error_of(json::parse(reply->view())),
            "the YubiKey's answer didn't match — vault not created");

  VaultEnvironment not_p256 = {};
  not_p256.now = [&] { return f.now; };
  not_p256.device.read_point =
      [](std::uint8_t) -> Result<std::array<std::uint8_t, 65>, std::string> {
    return std::array<std::uint8_t, 65>{0x04};
  };
  SharedVault second(std::move(not_p256));
  EXPECT_EQ(error_of(json::parse(run_vault_request(second, request)->view())),
            "YubiKey slot key isn't a P-256 key");
}

TEST(VaultActions, AThreadThatFailsWhileHoldingTheLockLeavesTheVaultUnavailable) {
  Fixture f;
  f.clock_throws = true;
  EXPECT_THROW((void)f.raw("/apivault/status"), std::runtime_error);
  f.clock_throws = false;
  const auto reply = f.raw("/apivault/status");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "vault unavailable");
  vault_auto_lock_pass(*f.vault);  // does nothing, and does not fail
  EXPECT_TRUE(f.vault->poisoned());
}

TEST(VaultActions, NoHomeFolderIsAnsweredBeforeTheLock) {
  Fixture f;
  ::unsetenv("HOME");
  ::unsetenv("USERPROFILE");
  const auto reply = f.raw("/apivault/status");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "no home folder");
  ::setenv("HOME", f.home.path().c_str(), 1);
}

}  // namespace
}  // namespace fv
