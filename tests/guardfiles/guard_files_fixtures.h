// What the guard files' tests share: sample states and the feed's texts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/antelope/public_key.h"
#include "src/guardfiles/guard_files.h"
#include "tests/support/locked_guard.h"
#include "tests/support/test_keys.h"

namespace fv::test {

inline const std::string kDot = "\xC2\xB7";
inline const std::string kArrow = "\xE2\x86\x90";

inline PublicKey key(const std::string& text) {
  return *parse_public_key(text);
}

inline WatchedAccount account(std::string name,
                              std::optional<Fingerprint> baseline = std::nullopt) {
  WatchedAccount a;
  a.name = std::move(name);
  a.baseline = std::move(baseline);
  return a;
}

// Three accounts (one without a baseline, one with an empty one) and settings for a guarded and
// an unguarded account, with texts that JSON must escape.
inline GuardState sample_state(const std::filesystem::path& dir) {
  GuardState state;
  state.data_dir = dir;
  state.accounts.push_back(
      account("alice", Fingerprint{"active " + kDot + " key " + kKeyA + " " + kDot + " w1",
                                   "owner " + kArrow + " (root) " + kDot + " threshold 1",
                                   "x\"y\\z " + kArrow + " (root) " + kDot + " threshold 0"}));
  state.accounts.push_back(account("bob"));
  state.accounts.push_back(account("carol.1", Fingerprint{}));
  state.rotation_settings["alice"] =
      RotationSettings{{key(kKeyA), key(kKeyR1)}, RotationMode::OneTap};
  state.rotation_settings["zed"] = RotationSettings{{}, RotationMode::Alert};
  return state;
}

// Three guarded accounts, each with a baseline and rotation settings, saved as the program does.
inline GuardState three_accounts(const std::filesystem::path& dir) {
  GuardState state;
  state.data_dir = dir;
  const std::string header = "owner " + kArrow + " (root) " + kDot + " threshold 1";
  const std::pair<const char*, const std::string*> accounts[] = {
      {"alice", &kKeyA}, {"bob", &kKeyB}, {"carol", &kKeyC}};
  for (const auto& [name, k] : accounts) {
    state.accounts.push_back(
        account(name, Fingerprint{"owner " + kDot + " key " + *k + " " + kDot + " w1", header}));
  }
  state.rotation_settings["alice"] = RotationSettings{{key(kKeyD)}, RotationMode::OneTap};
  state.rotation_settings["bob"] = RotationSettings{{key(kKeyE)}, RotationMode::Auto};
  state.rotation_settings["carol"] = RotationSettings{{key(kKeyF)}, RotationMode::OneTap};
  return state;
}

// A start over the data folder `dir`.
inline GuardState load_from(const std::filesystem::path& dir) {
  LockedGuard held;
  GuardState& state = held.state;
  state.data_dir = dir;
  load_guard_files(held.lock);
  return std::move(state);
}

inline std::vector<std::string> feed_texts(const GuardState& state, std::string_view kind) {
  std::vector<std::string> texts;
  for (const auto& event : state.feed) {
    if (event.kind == kind) texts.push_back(event.text);
  }
  return texts;
}

}  // namespace fv::test
