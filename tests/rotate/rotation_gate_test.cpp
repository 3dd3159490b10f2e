#include "src/rotate/rotation_gate.h"

#include <gtest/gtest.h>

#include "src/guard/rotation_settings.h"
#include "src/guardfiles/guard_files.h"
#include "tests/rotate/rotate_test_support.h"
#include "tests/support/locked_guard.h"
#include "tests/support/temp_dir.h"

namespace fv {
namespace {

using test::key;

const SignerInfo kAttended{key(test::kKeyR1), kPinAlways, kTouchCached};
const SignerInfo kUnattended{key(test::kKeyR1), kPinNever, kTouchNever};

WatchedAccount account_named(std::string name, AccountStatus status) {
  WatchedAccount account;
  account.name = std::move(name);
  account.status = status;
  account.baseline = Fingerprint{"owner · key x · w1"};
  return account;
}

// Everything a rotation needs: a takeover, one_tap with a backup, a signer, HOT_ARMED.
GuardState ready_state() {
  GuardState state;
  state.accounts.push_back(account_named("alice", AccountStatus::Takeover));
  state.accounts.push_back(account_named("bob", AccountStatus::Takeover));
  state.rotation_settings["alice"] = RotationSettings{{key(test::kKeyB)}, RotationMode::OneTap};
  state.rotation_settings["bob"] = RotationSettings{{key(test::kKeyB)}, RotationMode::Auto};
  state.signer = kAttended;
  state.posture = Posture::HotArmed;
  return state;
}

std::string refusal(GuardLock& lock, std::string_view account, bool automatic = false) {
  const GuardState& state = *lock;
  const std::size_t feed = state.feed.size();
  const auto rotating = state.rotating;
  auto grant = begin_rotation(lock, account, automatic);
  EXPECT_FALSE(grant.ok()) << account;
  EXPECT_EQ(state.feed.size(), feed);
  EXPECT_EQ(state.rotating, rotating);
  return grant.ok() ? "" : grant.error();
}

TEST(BeginRotation, RefusalsInOrder) {
  test::LockedGuard held(ready_state());
  GuardState& state = held.state;
  state.rotating = "bob";
  EXPECT_EQ(refusal(held.lock, "alice"), "a rotation of @bob is already in progress");
  state.rotating.reset();
  EXPECT_EQ(refusal(held.lock, "carol"), "@carol is not guarded");
  EXPECT_EQ(refusal(held.lock, "@alice"), "@@alice is not guarded");

  state.accounts[0].status = AccountStatus::Clear;
  EXPECT_EQ(refusal(held.lock, "alice"),
            "@alice has no detected takeover — Ferrovantis only rotates in response to one");
  state.accounts[0].status = AccountStatus::Takeover;

  state.accounts[0].pending = PendingRotation{"ab", {}, {}};
  EXPECT_EQ(refusal(held.lock, "alice"),
            "a rotation of @alice was already broadcast — waiting to see it on-chain");
  state.accounts[0].pending.reset();

  const std::string alert_only =
      "@alice is set to Alert only — switch it to One-tap in its settings to allow rotation";
  state.rotation_settings["alice"].mode = RotationMode::Alert;
  EXPECT_EQ(refusal(held.lock, "alice"), alert_only);
  state.rotation_settings.erase("alice");
  EXPECT_EQ(refusal(held.lock, "alice"), alert_only);
  state.rotation_settings["alice"] = RotationSettings{{}, RotationMode::OneTap};

  EXPECT_EQ(refusal(held.lock, "alice", true), "one-tap accounts are never rotated automatically");
  EXPECT_EQ(refusal(held.lock, "alice"), "@alice has no backup key configured");
  state.rotation_settings["alice"].backups.push_back(key(test::kKeyB));

  state.signer.reset();
  EXPECT_EQ(refusal(held.lock, "alice"),
            "no YubiKey signer — plug in your YubiKey and press Re-read YubiKey");
  state.signer = kAttended;

  state.posture = Posture::ObserveOnly;
  const std::string posture = refusal(held.lock, "alice");
  EXPECT_NE(posture.find("OBSERVE_ONLY"), std::string::npos) << posture;
  EXPECT_NE(posture.find("rotation needs a read YubiKey and a live watcher"), std::string::npos);
}

TEST(BeginRotation, AllowsMarksAndFeeds) {
  test::LockedGuard held(ready_state());
  GuardState& state = held.state;
  auto grant = begin_rotation(held.lock, "alice", false);
  ASSERT_TRUE(grant.ok()) << grant.error();
  EXPECT_EQ(state.rotating, "alice");
  EXPECT_EQ(grant->backups, std::vector<PublicKey>{key(test::kKeyB)});
  EXPECT_EQ(grant->baseline, state.accounts[0].baseline);
  EXPECT_EQ(state.feed.front().kind, "seal");
  EXPECT_EQ(state.feed.front().text, "@alice · rotation started — sign on the YubiKey");
  // One rotation at a time, whichever account asks.
  EXPECT_EQ(refusal(held.lock, "bob", true), "a rotation of @alice is already in progress");

  state.rotating.reset();
  ASSERT_TRUE(begin_rotation(held.lock, "bob", true).ok());
  EXPECT_EQ(state.feed.front().text, "@bob · rotation started (auto) — sign on the YubiKey");
  // An auto account may also be rotated by the operator.
  state.rotating.reset();
  EXPECT_TRUE(begin_rotation(held.lock, "bob", false).ok());
}

class RotationSettingsRoute : public ::testing::Test {
 protected:
  RotationSettingsRoute() {
    state.data_dir = dir.path();
    state.accounts.push_back(account_named("alice", AccountStatus::Clear));
  }
  std::string refusal(std::string_view account, std::string_view mode, std::string_view backups) {
    const auto before = state.rotation_settings;
    const std::size_t feed = state.feed.size();
    auto changed = change_rotation_settings(held.lock, account, mode, backups);
    EXPECT_FALSE(changed.ok());
    EXPECT_EQ(state.rotation_settings, before);
    EXPECT_EQ(state.feed.size(), feed);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "alerts.log"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "rotation.json"));
    return changed.ok() ? "" : changed.error();
  }
  test::TempDir dir;
  test::LockedGuard held;
  GuardState& state = held.state;
};

const std::string kNeedBackup =
    "add at least one backup key first — a rotation needs somewhere safe to rotate to";

TEST_F(RotationSettingsRoute, RefusalsWithASigner) {
  state.signer = kAttended;
  EXPECT_EQ(refusal(" alice", "alert", ""), "@ alice is not guarded");
  EXPECT_EQ(refusal("@alice", "alert", ""), "@@alice is not guarded");
  EXPECT_EQ(refusal("alice", "Alert", ""), "mode must be alert, one_tap or auto");
  EXPECT_EQ(refusal("alice", "", ""), "mode must be alert, one_tap or auto");
  EXPECT_EQ(refusal("alice", "alert", "nonsense").rfind("invalid public key: ", 0), 0u);
  EXPECT_EQ(refusal("alice", "alert", test::kKeyB + " " + test::kKeyR1),
            "a backup key must be different from the YubiKey that signs the rotation");
  EXPECT_EQ(refusal("alice", "one_tap", " "), kNeedBackup);
  EXPECT_EQ(refusal("alice", "auto", ""), kNeedBackup);
  EXPECT_EQ(refusal("alice", "auto", test::kKeyB),
            "Auto is refused: your YubiKey slot requires PIN Always / touch Cached, so it cannot "
            "sign unattended. Use One-tap — it is the safer setting.");
  state.signer = SignerInfo{key(test::kKeyR1), kPinNever, kTouchAlways};
  EXPECT_EQ(refusal("alice", "auto", test::kKeyB),
            "Auto is refused: your YubiKey slot requires PIN Never / touch Always, so it cannot "
            "sign unattended. Use One-tap — it is the safer setting.");
}

TEST_F(RotationSettingsRoute, RefusalsWithoutASigner) {
  EXPECT_EQ(refusal("alice", "one_tap", ""), kNeedBackup);
  EXPECT_EQ(refusal("alice", "auto", ""), kNeedBackup);
  EXPECT_EQ(refusal("alice", "auto", test::kKeyB),
            "Auto needs the YubiKey plugged in so its slot policy can be checked");
  EXPECT_EQ(refusal("alice", "alert",
                    test::kKeyB + "," + test::kKeyC + "," + test::kKeyD + "," + test::kKeyE + "," +
                        test::kKeyF),
            "at most 4 backup keys");
}

TEST_F(RotationSettingsRoute, AcceptedSettingsAreStoredSavedLoggedAndFed) {
  ASSERT_TRUE(change_rotation_settings(held.lock, "alice", "  onetap ",
                                       test::kKeyB + ", " + test::kKeyC + "\n" + test::kKeyBLegacy)
                  .ok());
  EXPECT_EQ(state.rotation_settings.at("alice"),
            (RotationSettings{{key(test::kKeyB), key(test::kKeyC)}, RotationMode::OneTap}));
  EXPECT_EQ(test::read_text(dir.path() / "rotation.json"), rotation_file_text(state));
  const std::string log = test::read_text(dir.path() / "alerts.log");
  EXPECT_TRUE(log.ends_with(" SETTINGS @alice mode=one_tap backups=2\n")) << log;
  EXPECT_EQ(state.feed.front().kind, "seal");
  EXPECT_EQ(state.feed.front().text, "@alice · rotation set to one_tap · 2 backup key(s)");

  // Alert with no keys replaces the entry with an empty list.
  ASSERT_TRUE(change_rotation_settings(held.lock, "alice", "alert", "").ok());
  EXPECT_EQ(state.rotation_settings.at("alice"), (RotationSettings{{}, RotationMode::Alert}));

  state.signer = kUnattended;
  ASSERT_TRUE(change_rotation_settings(held.lock, "alice", "auto", test::kKeyB).ok());
  EXPECT_EQ(state.feed.front().text, "@alice · rotation set to auto · 1 backup key(s)");
}

}  // namespace
}  // namespace fv
