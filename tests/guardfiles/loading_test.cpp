// Loading the guard files at start-up: damage kept aside and told, and the accounts chosen.
#include "src/guardfiles/loading.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/base/clock.h"
#include "src/platform/platform.h"
#include "tests/guardfiles/guard_files_fixtures.h"
#include "tests/support/held_alert_log.h"
#include "tests/support/no_hard_links.h"
#include "tests/support/notify_stand_in.h"
#include "tests/support/temp_dir.h"

namespace fv {
namespace {

namespace fs = std::filesystem;
using test::account;
using test::feed_texts;
using test::kArrow;
using test::kDot;
using test::key;
using test::load_from;
using test::read_text;
using test::TempDir;
using test::three_accounts;
using test::write_text;

// --- damaged files at start-up ----------------------------------------------------------

// The JSON text of a saved file with one change made to it, written back in the saved layout.
void edit_json(const fs::path& path, const std::function<void(nlohmann::json&)>& change) {
  // parse throws on text that is not JSON, so a file can be edited this way only while it is still
  // sound. The change works on the parsed value, and the file on disk stays as it was until the
  // write below.
  nlohmann::json doc = nlohmann::json::parse(read_text(path));
  change(doc);
  write_text(path, pretty_json_text(doc));
}

// Keeps the text up to the start of the first mark plus extra bytes, counted from where the mark
// begins and not from where it ends. With the mark "carol" in quotes, seven characters long, and
// extra 14, the file ends seven characters after the closing quote, so the name is whole and its
// value is cut. The assertion leaves this helper alone when the mark is absent; the calling test
// runs on.
void cut_after(const fs::path& path, const std::string& mark, std::size_t extra) {
  const std::string text = read_text(path);
  const std::size_t at = text.find(mark);
  ASSERT_NE(at, std::string::npos) << mark;
  write_text(path, text.substr(0, at + extra));
}

// The file has to go first, because a directory cannot be created over it. The entry put inside
// makes the folder non-empty, so it cannot be removed by a plain rmdir, and lets a test recognise
// the same folder by its contents after it was moved aside or put back.
void replace_with_folder(const fs::path& path) {
  fs::remove(path);
  fs::create_directory(path);
  write_text(path / "inside", "x");
}

// Gives the plain names, not paths, of the entries whose name begins with the prefix. A directory
// is walked in no set order, so callers rely on the number of names found or on there being
// exactly one. An empty prefix matches every entry, which counts the whole folder.
std::vector<std::string> entries_starting(const fs::path& dir, const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  return names;
}

// Each case saves three sound accounts, spoils one file, loads the folder into a fresh state and
// compares the result with the saved state and with the case's own lists. It then follows the one
// damage through all the places that must tell it: the kept copy's name, the feed, the alert log
// and the notification. A second load of the same folder at the end shows that the repair holds.
TEST(GuardFilesDamage, ADamagedFileIsKeptAsideReportedAndItsOtherMembersKept) {
  using Mode = RotationMode;
  struct Case {
    std::string what;
    std::string file;
    // Called with the data folder after the sound files were saved there, so a case can cut or
    // edit real saved text instead of writing a whole file by hand.
    std::function<void(const fs::path&)> damage;
    std::vector<std::string> accounts;       // in list order
    std::vector<std::string> lost;           // accounts whose baseline went with the file
    std::map<std::string, Mode> modes;       // the rotation settings that loaded
    std::string reason;                      // in the feed, the alert log and the notification
    std::vector<std::string> unlisted = {};  // kept guarded by their baselines alone
  };
  const std::map<std::string, Mode> all_modes = {
      {"alice", Mode::OneTap}, {"bob", Mode::Auto}, {"carol", Mode::OneTap}};
  const std::vector<std::string> abc = {"alice", "bob", "carol"};
  // Built by count and character because a literal holding just a NUL converts to an empty string,
  // which would leave the files undamaged.
  const std::string nul(1, '\0');
  const std::vector<Case> cases = {
      {"a NUL byte and more after the baselines",
       "baselines.json",
       [&](const fs::path& dir) {
         // All that stands before the NUL is the complete saved file, so the case expects all
         // three baselines to load, although the file as a whole counts as damaged and is kept
         // aside.
         write_text(dir / "baselines.json", read_text(dir / "baselines.json") + nul + "{\"x\"");
       },
       abc,
       {},
       all_modes,
       "holds a NUL byte"},
      {"a NUL byte and more after the rotation settings",
       "rotation.json",
       [&](const fs::path& dir) {
         write_text(dir / "rotation.json", read_text(dir / "rotation.json") + nul + "]]");
       },
       abc,
       {},
       all_modes,
       "holds a NUL byte"},
      {"a NUL byte on a line of its own in accounts.txt",
       "accounts.txt",
       [&](const fs::path& dir) {
         // The NUL has a line to itself between bob and carol. The case lists no unlisted account,
         // so carol must be read from the line after it: reading the list may not stop at the NUL.
         write_text(dir / "accounts.txt", "alice\nbob\n" + nul + "\ncarol\n");
       },
       abc,
       {},
       all_modes,
       "holds a NUL byte"},
      {"accounts.txt cut inside a name",
       "accounts.txt",
       [](const fs::path& dir) { write_text(dir / "accounts.txt", "alice\nbob\nca"); },
       abc,
       {},
       all_modes,
       "line 3 \"ca\" has no line feed: cut short",
       {"carol"}},
      {"accounts.txt cut before its first line feed",
       "accounts.txt",
       [](const fs::path& dir) { write_text(dir / "accounts.txt", "alice"); },
       abc,
       {},
       all_modes,
       "line 1 \"alice\" has no line feed: cut short",
       abc},
      {"the lost-baseline mark beside real lines",
       "baselines.json",
       [](const fs::path& dir) {
         // The mark stands for a baseline that is gone, so a member holding both the mark and real
         // lines contradicts itself. The real lines are not kept: bob is expected to load as lost,
         // while alice and carol keep theirs.
         edit_json(dir / "baselines.json",
                   [](nlohmann::json& d) { d["bob"].push_back(kLostBaselineLine); });
       },
       abc,
       {"bob"},
       all_modes,
       "member \"bob\" holds the lost-baseline mark beside other lines"},
      {"an invalid name among the baselines",
       "baselines.json",
       [](const fs::path& dir) {
         // The copied lines are sound and just the name is at fault, for its capital letter. The
         // member is dropped by itself: no Dave appears among the expected accounts, and no other
         // baseline is lost.
         edit_json(dir / "baselines.json", [](nlohmann::json& d) { d["Dave"] = d["bob"]; });
       },
       abc,
       {},
       all_modes,
       "member \"Dave\" is not a valid account name"},
      {"baselines cut short",
       "baselines.json",
       [](const fs::path& dir) { cut_after(dir / "baselines.json", "\"carol\"", 14); },
       abc,
       {"carol"},
       all_modes,
       "not valid JSON: parse error"},
      {"a null in one baseline",
       "baselines.json",
       [](const fs::path& dir) {
         // One null among bob's lines costs the whole member. Keeping the remaining lines would
         // leave a shortened baseline that no longer matches what was sealed.
         edit_json(dir / "baselines.json", [](nlohmann::json& d) { d["bob"][0] = nullptr; });
       },
       abc,
       {"bob"},
       all_modes,
       "member \"bob\" is not a list of texts"},
      {"a null member",
       "baselines.json",
       [](const fs::path& dir) {
         edit_json(dir / "baselines.json", [](nlohmann::json& d) { d["alice"] = nullptr; });
       },
       abc,
       {"alice"},
       all_modes,
       "member \"alice\" is not a list of texts"},
      {"a folder in place of the baselines", "baselines.json",
       [](const fs::path& dir) { replace_with_folder(dir / "baselines.json"); }, abc, abc,
       all_modes, "cannot be read: Is a directory"},
      {"a non-UTF-8 byte in accounts.txt",
       "accounts.txt",
       [](const fs::path& dir) { write_text(dir / "accounts.txt", "alice\nb\xFFob\ncarol\n"); },
       // bob keeps its seal: every account with a baseline stays guarded
       {"alice", "carol", "bob"},
       {},
       all_modes,
       "not UTF-8 text",
       {"bob"}},
      {"a folder in place of accounts.txt",
       "accounts.txt",
       [](const fs::path& dir) { replace_with_folder(dir / "accounts.txt"); },
       abc,
       {},
       all_modes,
       "cannot be read: Is a directory",
       abc},
      {"an invalid name in accounts.txt",
       "accounts.txt",
       [](const fs::path& dir) { write_text(dir / "accounts.txt", "alice\nBob\ncarol\n"); },
       {"alice", "carol", "bob"},
       {},
       all_modes,
       "line 2 \"Bob\" is not a valid account name",
       {"bob"}},
      {"a bad key in one rotation member",
       "rotation.json",
       [](const fs::path& dir) {
         // One bad backup key drops all of bob's settings, not just that key. His expected mode
         // goes from Auto to Alert, and the check on modes further down also asks that he has no
         // backup keys left.
         edit_json(dir / "rotation.json",
                   [](nlohmann::json& d) { d["bob"]["backups"][0] = "PUB_K1_nonsense"; });
       },
       abc,
       {},
       {{"alice", Mode::OneTap}, {"bob", Mode::Alert}, {"carol", Mode::OneTap}},
       "member \"bob\": invalid public key"},
      {"rotation settings cut short",
       "rotation.json",
       [](const fs::path& dir) { cut_after(dir / "rotation.json", "\"carol\"", 12); },
       abc,
       {},
       {{"alice", Mode::OneTap}, {"bob", Mode::Auto}},
       "not valid JSON: parse error"},
      {"a non-UTF-8 byte in rotation.json",
       "rotation.json",
       [](const fs::path& dir) {
         std::string text = read_text(dir / "rotation.json");
         // Lands inside the last "one_tap" of the file, which is carol's, as object keys are
         // written in sorted order and bob's mode is another. The byte 0xC3 opens a two-byte UTF-8
         // sequence, but an underscore follows, so the text is invalid there. The members before
         // it, alice and bob, are still expected to load.
         text.insert(text.rfind("one_tap") + 3, "\xC3");
         write_text(dir / "rotation.json", text);
       },
       abc,
       {},
       {{"alice", Mode::OneTap}, {"bob", Mode::Auto}},
       "not UTF-8 text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path dir = tmp.path();
    // The saved state stays alive for the whole case, because the baselines and settings that load
    // are compared with it.
    test::LockedGuard saved_held(three_accounts(dir));
    GuardState& saved = saved_held.state;
    save_guard_files(saved_held.lock);
    c.damage(dir);
    const bool was_folder = fs::is_directory(dir / c.file);
    // Taken before the load, which replaces the file; the kept copy must match these bytes. A
    // folder has no bytes to read, so the text stays empty and was_folder guards the later
    // comparisons.
    const std::string damaged = was_folder ? "" : read_text(dir / c.file);
    // In place before the load starts, so that the notifications the load sends are the ones
    // counted below.
    test::NotifyStandIn notify;

    test::LockedGuard held;
    GuardState& state = held.state;
    state.data_dir = dir;
    // Read before the load, so the time in the kept copy's name can be equal to it or later, never
    // earlier.
    const auto before = unix_time_now();
    load_guard_files(held.lock);

    // The members that were sound are all there.
    std::vector<std::string> names;
    std::vector<std::string> lost;
    for (const auto& a : state.accounts) {
      names.push_back(a.name);
      if (a.baseline_lost) lost.push_back(a.name);
      if (a.baseline) {
        // A baseline that did load must be the one that was saved, line for line. A partly read
        // baseline would otherwise pass as loaded and later look like a change on the chain.
        EXPECT_EQ(a.baseline, find_account(saved, a.name)->baseline) << a.name;
      }
      // All three accounts were sealed when saved, so each one must now either hold its baseline
      // or be flagged as having lost it. An account with neither would pass for one that was never
      // sealed, and the loss would be forgotten.
      EXPECT_EQ(a.baseline.has_value(), !a.baseline_lost) << a.name;
    }
    EXPECT_EQ(names, c.accounts);
    EXPECT_EQ(lost, c.lost);
    std::map<std::string, Mode> modes;
    for (const auto& [name, settings] : state.rotation_settings) {
      modes[name] = settings.mode;
      // The mode tells the two outcomes apart: the same mode as saved means the member loaded
      // whole, so its backup keys must match too. A different mode means the settings fell back to
      // alert only, and then no backup key may survive. This works because the one account that
      // falls back, bob, was saved as Auto.
      if (settings.mode == saved.rotation_settings.at(name).mode) {  // loaded whole
        EXPECT_EQ(settings, saved.rotation_settings.at(name)) << name;
      } else {
        EXPECT_TRUE(settings.backups.empty()) << name;
      }
    }
    EXPECT_EQ(modes, c.modes);

    // The damaged file is kept aside, whole, under a name that says when, and what loaded is
    // saved in its place at once.
    const std::map<std::string, std::string> texts = {
        {"accounts.txt", accounts_file_text(state)},
        {"baselines.json", baselines_file_text(state)},
        {"rotation.json", rotation_file_text(state)}};
    // All three files are compared, not just the damaged one. The text expected is what the loaded
    // state would write, so this also shows that nothing changed in memory after the save.
    for (const auto& [file, text] : texts) EXPECT_EQ(read_text(dir / file), text) << file;
    const auto aside = entries_starting(dir, c.file + ".damaged-");
    ASSERT_EQ(aside.size(), 1u);
    // The 9 is the length of ".damaged-". For baselines.json, 14 characters long, the number
    // starts at position 23, so "baselines.json.damaged-100" would give 100. stoull throws if no
    // digit stands there, which fails the test.
    const std::uint64_t stamp = std::stoull(aside[0].substr(c.file.size() + 9));
    EXPECT_GE(stamp, before);
    EXPECT_EQ(fs::is_directory(dir / aside[0]), was_folder);
    if (!was_folder) {
      EXPECT_EQ(read_text(dir / aside[0]), damaged);
    }

    // The operator is told which file, why, and what follows; each account kept guarded by its
    // baseline alone is named.
    std::vector<std::string> errors;
    std::vector<std::string> unlisted;
    // Lines about a single account begin with "@", and the line about the file does not. Splitting
    // them lets the number of damage lines be checked without regard to how many accounts are
    // unlisted.
    for (const auto& text : feed_texts(state, kFeedErr)) {
      (text.starts_with("@") ? unlisted : errors).push_back(text);
    }
    std::vector<std::string> expected_unlisted;
    for (const auto& name : c.unlisted) {
      // Put at the front because feed_texts gives the newest line first. For alice, bob and carol,
      // told in that order, the expected list reads carol, bob, alice.
      expected_unlisted.insert(expected_unlisted.begin(),
                               "@" + name +
                                   " · kept guarded — baselines.json holds its baseline, but "
                                   "accounts.txt does not list it; remove it in the console if "
                                   "it should not be guarded");
    }
    EXPECT_EQ(unlisted, expected_unlisted);
    // Has to stop the test here, as the checks below read errors[0]. Exactly one line is expected,
    // however many members of the file were hurt.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("guard file " + c.file + " is damaged — ", 0), 0u) << errors[0];
    EXPECT_NE(errors[0].find(c.reason), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find("kept aside as " + aside[0]), std::string::npos) << errors[0];
    const std::map<std::string, std::string> consequences = {
        {"accounts.txt",
         "; every account with a sealed baseline stays guarded; an account without "
         "one that it named may be missing: check the list"},
        {"baselines.json",
         "; accounts without a sealed baseline are sealed afresh from the chain "
         "as it is now: check each of them"},
        {"rotation.json",
         "; an account whose settings were lost is set to alert only, without "
         "backup keys: check each account's rotation settings"}};
    EXPECT_TRUE(errors[0].ends_with(consequences.at(c.file))) << errors[0];
    const std::string log = read_text(dir / "alerts.log");
    EXPECT_NE(log.find(" DAMAGED " + c.file + ": " + c.reason), std::string::npos) << log;
    for (const auto& name : c.unlisted) {
      EXPECT_NE(log.find(" UNLISTED @" + name +
                         ": kept guarded — baselines.json holds its "
                         "baseline, but accounts.txt does not list it\n"),
                std::string::npos)
          << log;
    }
    // One notification tells the damage, and one more covers all unlisted accounts together: a
    // folder in place of accounts.txt leaves three accounts unlisted and still makes two calls,
    // not four.
    const std::size_t notifications = c.unlisted.empty() ? 1 : 2;
    const auto calls = notify.wait_for_calls(notifications);
    ASSERT_EQ(calls.size(), notifications);
    // Searched for by its title, so the check holds whichever of the two notifications arrives
    // first.
    const auto damage_call = std::find_if(calls.begin(), calls.end(), [&](const std::string& call) {
      return call.starts_with("Ferrovantis: guard file " + c.file + " damaged\n--\n");
    });
    ASSERT_NE(damage_call, calls.end());
    // The reason is passed through the same function as the notification's text before it is
    // looked for, since some reasons hold quotes and other characters that the raw form might not
    // share with what was sent.
    EXPECT_NE(damage_call->find(sanitize_for_notification(c.reason)), std::string::npos)
        << *damage_call;

    // A restart loads what was saved, without a word, and still knows which baselines were lost;
    // the kept file is left alone.
    test::LockedGuard again_held;
    // A fresh state loaded from the same folder plays the next start. Nothing is carried over in
    // memory, so what it knows of lost baselines can come only from the files saved by the first
    // load.
    GuardState& again = again_held.state;
    again.data_dir = dir;
    load_guard_files(again_held.lock);
    EXPECT_TRUE(again.feed.empty());
    std::vector<std::string> names_again;
    std::vector<std::string> lost_again;
    for (const auto& a : again.accounts) {
      names_again.push_back(a.name);
      if (a.baseline_lost) lost_again.push_back(a.name);
      // Compared with the first load, not with the state saved at the very beginning: an account
      // whose baseline was lost has none in both, and two empty baselines are equal.
      EXPECT_EQ(a.baseline, find_account(state, a.name)->baseline) << a.name;
    }
    EXPECT_EQ(names_again, c.accounts);
    EXPECT_EQ(lost_again, c.lost);
    EXPECT_EQ(again.rotation_settings, state.rotation_settings);
    if (!was_folder) {
      EXPECT_EQ(read_text(dir / aside[0]), damaged);
    }
    // Still one copy: a restart that took the repaired file for damaged would have added a second
    // or renamed the first.
    EXPECT_EQ(entries_starting(dir, c.file + ".damaged-").size(), 1u);
  }
}

// A lost baseline is written as one line that no reading of the chain makes: a program that does
// not know it sees a takeover to check; this one sees a baseline still to be sealed afresh.
TEST(GuardFilesDamage, ALostBaselineIsWrittenAsItsOwnLineUntilSealed) {
  TempDir tmp;
  test::LockedGuard held(three_accounts(tmp.path()));
  GuardState& state = held.state;
  // bob and carol both end up without a baseline, and the flag is all that tells them apart. bob's
  // must be written as lost, while carol's gets no member at all, as for an account not sealed
  // yet.
  state.accounts[1].baseline.reset();
  state.accounts[1].baseline_lost = true;
  state.accounts[2].baseline.reset();  // never sealed: nothing written
  save_guard_files(held.lock);
  const auto doc = nlohmann::json::parse(read_text(tmp.path() / "baselines.json"));
  EXPECT_EQ(doc["bob"], nlohmann::json::array({kLostBaselineLine}));
  EXPECT_FALSE(doc.contains("carol"));
  // The header line of a real baseline, such as the one built from kArrow and kDot in a later
  // test, holds an arrow and a dot between spaces. The mark may hold neither, so it cannot be
  // mistaken for such a line.
  EXPECT_EQ(std::string(kLostBaselineLine).find(" " + kDot + " "), std::string::npos);
  EXPECT_EQ(std::string(kLostBaselineLine).find(kArrow), std::string::npos);

  GuardState loaded = load_from(tmp.path());
  EXPECT_TRUE(loaded.feed.empty());
  ASSERT_EQ(loaded.accounts.size(), 3u);
  EXPECT_FALSE(loaded.accounts[1].baseline.has_value());
  EXPECT_TRUE(loaded.accounts[1].baseline_lost);
  // An absent member loads as an account not yet sealed, not as a lost baseline. If the two were
  // mixed up, every newly added account would be reported to the operator as a loss.
  EXPECT_FALSE(loaded.accounts[2].baseline_lost);

  // The marker among other lines is nothing this program writes: damage, and the baseline is
  // lost, never a takeover that claims a fresh seal.
  write_text(tmp.path() / "baselines.json",
             nlohmann::json{{"bob", {kLostBaselineLine, "x"}}}.dump());
  test::NotifyStandIn notify;
  loaded = load_from(tmp.path());
  EXPECT_TRUE(loaded.accounts[1].baseline_lost);
  EXPECT_FALSE(loaded.accounts[1].baseline.has_value());
  ASSERT_FALSE(loaded.feed.empty());
  EXPECT_EQ(loaded.feed.back().text.rfind("guard file baselines.json is damaged — member \"bob\" "
                                          "holds the lost-baseline mark beside other lines; ",
                                          0),
            0u)
      << loaded.feed.back().text;
}

// A guard file nested deeper than the chain reader allows is damaged, never built: copying or
// freeing such a value would recurse once per level and end the program at every start.
TEST(GuardFilesDamage, NestingDeeperThanTheLimitIsDamageNotACrash) {
  // Builds empty lists inside one another: nested(3) gives "[[[]]]". The text is valid JSON at any
  // depth, so depth is the one thing that can be refused.
  const auto nested = [](std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
  };
  const std::string deep = nested(100000);
  const std::string too_deep = "nested deeper than 128 levels";
  struct Case {
    std::string what;
    std::string file;
    std::function<void(const fs::path&)> damage;
    std::vector<std::string> lost;
    std::map<std::string, RotationMode> modes;
    std::string reason;  // empty: the file is sound
  };
  const std::map<std::string, RotationMode> all_modes = {{"alice", RotationMode::OneTap},
                                                         {"bob", RotationMode::Auto},
                                                         {"carol", RotationMode::OneTap}};
  const std::vector<Case> cases = {
      {"a baseline 100,000 deep",
       "baselines.json",
       [&](const fs::path& dir) {
         std::string text = read_text(dir / "baselines.json");
         // The offset 8 is the length of the text searched for, so the deep value goes in right
         // after the opening bracket as the first entry of bob's list. The entries after it stay
         // sound, yet the whole member counts as lost.
         text.insert(text.find("\"bob\": [") + 8, deep + ",");
         write_text(dir / "baselines.json", text);
       },
       {"bob"},
       all_modes,
       "member \"bob\" is " + too_deep},
      {"a whole baselines file 100,000 deep",
       "baselines.json",
       [&](const fs::path& dir) { write_text(dir / "baselines.json", deep); },
       {"alice", "bob", "carol"},
       all_modes,
       too_deep},
      {"a rotation member 100,000 deep",
       "rotation.json",
       [&](const fs::path& dir) {
         // Puts a short placeholder into bob's settings through the normal JSON path. It is then
         // swapped for the deep value in the text itself, so this test never builds the deep value
         // in memory.
         edit_json(dir / "rotation.json", [](nlohmann::json& d) { d["bob"]["x"] = 1; });
         std::string text = read_text(dir / "rotation.json");
         const std::size_t at = text.find("\"x\": 1");
         // The 6 is the length of the placeholder, from the quote of the key to the digit 1.
         // Replacing exactly that keeps the commas and brackets around it valid.
         text.replace(at, 6, "\"x\": " + deep);
         write_text(dir / "rotation.json", text);
       },
       {},
       {{"alice", RotationMode::OneTap},
        {"bob", RotationMode::Alert},
        {"carol", RotationMode::OneTap}},
       "member \"bob\" is " + too_deep},
      {"a whole rotation file 100,000 deep",
       "rotation.json",
       [&](const fs::path& dir) { write_text(dir / "rotation.json", deep); },
       {},
       {},
       too_deep},
      {"128 levels in all are read",
       "rotation.json",
       [&](const fs::path& dir) {
         edit_json(dir / "rotation.json", [](nlohmann::json& d) { d["bob"]["x"] = 1; });
         std::string text = read_text(dir / "rotation.json");
         // The limit counts from the outside of the file: the whole object is level 1, bob's
         // member is level 2, and 126 lists inside make 128, just allowed. As the modes all load
         // and no damage is told, the unknown key "x" is no damage either.
         text.replace(text.find("\"x\": 1"), 6,
                      "\"x\": " + std::string(126, '[') + std::string(126, ']'));
         write_text(dir / "rotation.json", text);
       },
       {},
       all_modes,
       ""},
      {"129 levels in all are not",
       "rotation.json",
       [&](const fs::path& dir) {
         edit_json(dir / "rotation.json", [](nlohmann::json& d) { d["bob"]["x"] = 1; });
         std::string text = read_text(dir / "rotation.json");
         // One list more than the case before: 2 levels of objects and 127 lists make 129. Only
         // bob's member goes past the limit, so he falls back to Alert while alice and carol keep
         // their settings.
         text.replace(text.find("\"x\": 1"), 6,
                      "\"x\": " + std::string(127, '[') + std::string(127, ']'));
         write_text(dir / "rotation.json", text);
       },
       {},
       {{"alice", RotationMode::OneTap},
        {"bob", RotationMode::Alert},
        {"carol", RotationMode::OneTap}},
       "member \"bob\" is " + too_deep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path dir = tmp.path();
    test::LockedGuard saved(three_accounts(dir));
    save_guard_files(saved.lock);
    c.damage(dir);
    test::NotifyStandIn notify;
    test::LockedGuard held;
    GuardState& state = held.state;
    state.data_dir = dir;
    load_guard_files(held.lock);

    std::vector<std::string> lost;
    for (const auto& a : state.accounts) {
      if (a.baseline_lost) lost.push_back(a.name);
    }
    EXPECT_EQ(lost, c.lost);
    std::map<std::string, RotationMode> modes;
    // A file refused as a whole leaves no settings at all, so the expected map is empty there. A
    // refused member instead leaves its account present with the Alert mode.
    for (const auto& [name, settings] : state.rotation_settings) modes[name] = settings.mode;
    EXPECT_EQ(modes, c.modes);
    const auto errors = feed_texts(state, kFeedErr);
    const auto aside = entries_starting(dir, c.file + ".damaged-");
    // A case with no reason has a sound file: nothing may be told and no copy may be kept. The
    // checks after this one need an error line to read, so the case ends here.
    if (c.reason.empty()) {
      EXPECT_TRUE(errors.empty());
      EXPECT_TRUE(aside.empty());
      continue;
    }
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("guard file " + c.file + " is damaged — " + c.reason),
              std::string::npos)
        << errors[0];
    EXPECT_EQ(aside.size(), 1u);
    EXPECT_GE(notify.wait_for_calls(1).size(), 1u);
    // The table names just these two files, so anything other than rotation.json is
    // baselines.json. The deep value must be gone from disk after the load, or the next start
    // would meet it again.
    EXPECT_EQ(read_text(dir / c.file),
              c.file == "rotation.json" ? rotation_file_text(state) : baselines_file_text(state));
  }
}

// A save that fails right after a damaged file was kept aside leaves the damaged file where it
// was: the next start meets the same damage again (and names the same copy), never a missing
// file that reads as a sound empty one, so a lost baseline is never forgotten.
TEST(GuardFilesDamage, ASaveThatFailsLeavesTheDamageForTheNextStart) {
  struct Case {
    std::string what;
    std::string file;
    std::function<void(const fs::path&)> damage;
    std::vector<std::string> lost;
    bool folder;  // cannot take a second name: moved aside, and put back
  };
  const std::vector<Case> cases = {
      {"baselines cut short",
       "baselines.json",
       [](const fs::path& dir) { cut_after(dir / "baselines.json", "\"carol\"", 14); },
       {"carol"},
       false},
      {"a folder in place of the baselines",
       "baselines.json",
       [](const fs::path& dir) { replace_with_folder(dir / "baselines.json"); },
       {"alice", "bob", "carol"},
       true},
      {"accounts.txt cut short",
       "accounts.txt",
       [](const fs::path& dir) { write_text(dir / "accounts.txt", "alice\nbo"); },
       {},
       false},
      {"rotation settings cut short",
       "rotation.json",
       [](const fs::path& dir) { cut_after(dir / "rotation.json", "\"carol\"", 12); },
       {},
       false},
  };
  // Names of the accounts flagged as lost, in list order, so that they can be compared directly
  // with the list in the case.
  const auto lost_of = [](const GuardState& state) {
    std::vector<std::string> lost;
    for (const auto& a : state.accounts) {
      if (a.baseline_lost) lost.push_back(a.name);
    }
    return lost;
  };
  // The feed holds several kinds of error at once in this test, the damage and the failed save
  // among them. Picking lines by their opening words lets each kind be counted on its own.
  const auto starting = [](const std::vector<std::string>& texts, const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& text : texts) {
      if (text.starts_with(prefix)) found.push_back(text);
    }
    return found;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path dir = tmp.path();
    test::LockedGuard saved(three_accounts(dir));
    save_guard_files(saved.lock);
    c.damage(dir);
    const std::string damaged = c.folder ? "" : read_text(dir / c.file);
    // Every save of this one file fails.
    const fs::path blocker = dir / fs::path(c.file).replace_extension("tmp");
    // A folder with an entry in it stands where the temporary file would go: baselines.tmp for
    // baselines.json. It can neither be opened for writing nor cleared by a plain unlink or rmdir,
    // so saves of this file go on failing, also for root, until the folder is removed with its
    // contents.
    fs::create_directories(blocker / "x");
    test::NotifyStandIn notify;

    std::string copy;
    // Two starts against the same obstacle. The second must find what the first found, which shows
    // that a failed save neither used up the damage nor left the file missing.
    for (int start = 1; start <= 2; ++start) {
      SCOPED_TRACE("start " + std::to_string(start));
      test::LockedGuard held;
      GuardState& state = held.state;
      state.data_dir = dir;
      load_guard_files(held.lock);
      EXPECT_EQ(lost_of(state), c.lost);
      const auto errors = feed_texts(state, kFeedErr);
      const auto told = starting(errors, "guard file " + c.file + " is damaged — ");
      ASSERT_EQ(told.size(), 1u);
      EXPECT_EQ(starting(errors, "guard files not saved — " + c.file + ": ").size(), 1u);
      const auto aside = entries_starting(dir, c.file + ".damaged-");
      // A folder had to be moved away before the save was tried, so the failure must bring it back
      // under its own name, with its contents and with no copy left aside. The feed and the alert
      // log both tell this, next to the damage and the failed save.
      if (c.folder) {
        EXPECT_EQ(read_text(dir / c.file / "inside"), "x");
        EXPECT_TRUE(aside.empty());
        EXPECT_EQ(
            starting(errors, "guard file " + c.file + " put back from " + c.file + ".damaged-")
                .size(),
            1u);
        const std::string log = read_text(dir / "alerts.log");
        EXPECT_NE(log.find(" DAMAGED " + c.file + ": put back from "), std::string::npos) << log;
        continue;
      }
      // The original still stands under its own name with the same bytes, and the kept copy holds
      // them too. Nothing was written over before the new text could take its place.
      EXPECT_EQ(read_text(dir / c.file), damaged);
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_EQ(read_text(dir / aside[0]), damaged);
      EXPECT_NE(told[0].find("; kept aside as " + aside[0] + "; "), std::string::npos) << told[0];
      // The first start sets the name, so the comparison below has force at the second start: the
      // same damage must lead to the same copy, or each failed start would add another one to the
      // folder.
      if (start == 1) copy = aside[0];
      EXPECT_EQ(aside[0], copy);
    }

    // Once saves work again, what loaded replaces the damaged file, and the start after that is
    // silent and still knows what was lost.
    fs::remove_all(blocker);
    {
      // A scope of its own, so this start is over and its state gone before the silent one below
      // begins.
      test::LockedGuard held;
      GuardState& state = held.state;
      state.data_dir = dir;
      load_guard_files(held.lock);
      EXPECT_EQ(starting(feed_texts(state, kFeedErr), "guard files not saved").size(), 0u);
      EXPECT_EQ(read_text(dir / "baselines.json"), baselines_file_text(state));
      EXPECT_EQ(read_text(dir / "accounts.txt"), accounts_file_text(state));
      EXPECT_EQ(read_text(dir / "rotation.json"), rotation_file_text(state));
    }
    test::LockedGuard held;
    GuardState& state = held.state;
    state.data_dir = dir;
    load_guard_files(held.lock);
    EXPECT_TRUE(state.feed.empty());
    EXPECT_EQ(lost_of(state), c.lost);
    // Three in every case, even for the cut accounts.txt, where just alice was still readable: bob
    // and carol came back through their baselines.
    EXPECT_EQ(state.accounts.size(), 3u);
  }
}

// The DAMAGED line is written before the damaged file is moved or saved over, whether it keeps a
// hard link, a copy (where no link can be made) or, for a folder, is moved aside: a crash at any
// moment leaves the damaged file in place or the told line. The log holds the start at the line
// while the files are looked at.
TEST(GuardFilesDamage, ADamagedFileIsToldBeforeItIsMovedOrSavedOver) {
  const struct {
    std::string what;
    std::string file;
    std::function<void(const fs::path&)> damage;
    // False runs the load where hard links cannot be made, so the kept name must come from a copy.
    // It makes no difference for a folder, which takes no second name in any case.
    bool links;
    bool folder;
  } cases[] = {
      {"baselines cut short", "baselines.json",
       [](const fs::path& dir) { cut_after(dir / "baselines.json", "\"carol\"", 14); }, true,
       false},
      {"baselines cut short, no hard links", "baselines.json",
       [](const fs::path& dir) { cut_after(dir / "baselines.json", "\"carol\"", 14); }, false,
       false},
      {"accounts.txt cut short, no hard links", "accounts.txt",
       [](const fs::path& dir) { write_text(dir / "accounts.txt", "alice\nbob\ncarol\nda"); },
       false, false},
      {"a folder in place of the baselines", "baselines.json",
       [](const fs::path& dir) { replace_with_folder(dir / "baselines.json"); }, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path dir = tmp.path();
    {
      test::LockedGuard saved(three_accounts(dir));
      save_guard_files(saved.lock);
    }
    c.damage(dir);
    const fs::path path = dir / c.file;
    const std::string damaged = c.folder ? "" : read_text(path);
    test::NotifyStandIn notify;
    // Holds the load at the moment it writes its first line to the alert log. The folder can then
    // be looked at in the very state a crash at that point would leave behind.
    test::HeldAlertLog log(dir / "alerts.log");
    test::LockedGuard held;
    held.state.data_dir = dir;
    // The load stops inside the log write until release is called, so it needs a thread of its
    // own. Until the join, this thread looks at the files alone and leaves the guard state to the
    // other.
    std::thread start([&] {
      const auto load = [&] { load_guard_files(held.lock); };
      if (c.links) {
        load();
      } else {
        // The assertion stands inside the lambda, so a failure leaves the thread's function and
        // not the test; the join below is still reached.
        ASSERT_TRUE(test::without_hard_links(load));
      }
    });
    const bool told = log.wait_for_writer();
    // Held at the line: the damaged file still stands where it was, with its second name beside
    // it unless it is a folder, which has none until it is moved.
    const auto kept = entries_starting(dir, c.file + ".damaged-");
    if (c.folder) {
      EXPECT_EQ(read_text(path / "inside"), "x");
      EXPECT_TRUE(kept.empty());
    } else {
      EXPECT_EQ(read_text(path), damaged);
      struct stat file {};
      EXPECT_EQ(::lstat(path.c_str(), &file), 0);
      // The link count shows how the second name was made: 2 means a hard link to the same file, 1
      // means that the kept name is a separate copy. lstat looks at the path itself and would not
      // follow a symbolic link put there.
      EXPECT_EQ(file.st_nlink, c.links ? 2u : 1u);
      EXPECT_EQ(kept.size(), 1u);
    }
    // Called only when a writer did arrive. It returns the held line and lets the load go on to
    // save what it loaded.
    const std::string line = told ? log.release() : "";
    // Joined before the assertion below. An assertion leaves the test at once, and destroying a
    // thread that was not joined ends the whole program.
    start.join();
    ASSERT_TRUE(told);
    const auto aside = entries_starting(dir, c.file + ".damaged-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_NE(line.find(" DAMAGED " + c.file + ": "), std::string::npos) << line;
    // The line already names the copy although a folder had not yet been moved when it was
    // written. The name is therefore settled first, and the move has to use that same name.
    EXPECT_TRUE(line.ends_with("; kept aside as " + aside[0] + "\n")) << line;
    if (c.folder) {
      EXPECT_EQ(read_text(dir / aside[0] / "inside"), "x");
    } else {
      EXPECT_EQ(read_text(dir / aside[0]), damaged);
      struct stat copy {};
      ASSERT_EQ(::lstat((dir / aside[0]).c_str(), &copy), 0);
      // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky.
      // The kept file must be readable and writable by its owner alone, whether it is a link or a
      // copy.
      EXPECT_EQ(copy.st_mode & 07777, 0600u);
    }
    // Then what loaded replaced it.
    EXPECT_EQ(read_text(dir / "baselines.json"), baselines_file_text(held.state));
    EXPECT_EQ(read_text(dir / "accounts.txt"), accounts_file_text(held.state));
    // No file was marked as held back from writing, which is why the three saves above could go
    // through.
    EXPECT_EQ(held.state.files.held.size(), 0u);
  }
}

// An account kept guarded although accounts.txt does not list it is told before the list is saved
// again with it, which makes the two files agree and the warning unseen at the next start.
TEST(GuardFilesLoad, AnUnlistedAccountIsToldBeforeTheListIsSavedAgain) {
  TempDir tmp;
  const fs::path dir = tmp.path();
  {
    test::LockedGuard saved(three_accounts(dir));
    save_guard_files(saved.lock);
  }
  // Sound text that ends in a line feed, so nothing is damaged here: carol is absent from the
  // list, but her baseline is still in baselines.json.
  write_text(dir / "accounts.txt", "alice\nbob\n");
  test::NotifyStandIn notify;
  test::HeldAlertLog log(dir / "alerts.log");
  test::LockedGuard held;
  held.state.data_dir = dir;
  std::thread start([&] { load_guard_files(held.lock); });
  const bool told = log.wait_for_writer();
  // Read while the load is held at its log line: the list on disk must still lack carol. If it
  // were saved first, a crash here would leave both files in agreement and the operator untold.
  EXPECT_EQ(read_text(dir / "accounts.txt"), "alice\nbob\n");
  const std::string line = told ? log.release() : "";
  start.join();
  // Comes after the join, for an early return with the thread still running would end the program.
  ASSERT_TRUE(told);
  EXPECT_NE(line.find(" UNLISTED @carol: kept guarded"), std::string::npos) << line;
  // carol is added after the names that were listed, so their order in the file is kept.
  EXPECT_EQ(read_text(dir / "accounts.txt"), "alice\nbob\ncarol\n");
}

// A damaged baselines.json that could only be moved aside (a folder) leaves none until the save
// after it. A start that finds none beside such a copy, as after a crash in between, reads every
// account named there or listed as lost, never as new, and says so.
TEST(GuardFilesDamage, BaselinesMissingBesideAKeptAsideCopyCountAsLost) {
  const struct {
    std::string what;
    std::function<void(const fs::path&)> copy;
    std::vector<std::string> guarded;
  } cases[] = {
      {"a folder moved aside",
       [](const fs::path& dir) { replace_with_folder(dir / "baselines.json.damaged-100"); },
       {"alice", "bob", "carol"}},
      {"a copy naming an unlisted account",
       [](const fs::path& dir) {
         // A copy that is cut short inside the last entry, so it is not valid JSON. Three names
         // can still be read from it: alice with a line, dave with the mark, and erin with a list
         // that never closes. With bob and carol from accounts.txt, that makes five accounts.
         write_text(dir / "baselines.json.damaged-100", "{\"alice\": [\"x\"], \"dave\": [\"" +
                                                            std::string(kLostBaselineLine) +
                                                            "\"], \"erin\": [");
       },
       {"alice", "bob", "carol", "dave", "erin"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path dir = tmp.path();
    {
      test::LockedGuard saved(three_accounts(dir));
      save_guard_files(saved.lock);
    }
    // The state a crash would leave after a folder was moved aside and before the new file was
    // saved: a kept copy, but no baselines.json.
    fs::remove(dir / "baselines.json");
    c.copy(dir);
    test::NotifyStandIn notify;
    std::vector<std::string> lost;
    {
      test::LockedGuard held;
      held.state.data_dir = dir;
      load_guard_files(held.lock);
      std::vector<std::string> guarded;
      for (const auto& a : held.state.accounts) {
        guarded.push_back(a.name);
        // alice has a line in the second copy, yet she counts as lost like the others. The kept
        // copy supplies names, not baselines, since it came from a file already found damaged.
        EXPECT_TRUE(a.baseline_lost) << a.name;
        EXPECT_FALSE(a.baseline.has_value()) << a.name;
      }
      // Sorted because this test is about which accounts are guarded, not about the order in which
      // the two sources are joined.
      std::sort(guarded.begin(), guarded.end());
      EXPECT_EQ(guarded, c.guarded);
      const auto errors = feed_texts(held.state, kFeedErr);
      EXPECT_NE(std::find(errors.begin(), errors.end(),
                          "guard file baselines.json is missing beside baselines.json.damaged-100, "
                          "kept aside from a damaged one — every account named there or listed "
                          "counts as lost; accounts without a sealed baseline are sealed afresh "
                          "from the chain as it is now: check each of them"),
                errors.end());
      const std::string log = read_text(dir / "alerts.log");
      EXPECT_NE(log.find(" DAMAGED baselines.json: missing beside baselines.json.damaged-100; "
                         "every account named there or listed counts as lost\n"),
                std::string::npos)
          << log;
      EXPECT_EQ(read_text(dir / "baselines.json"), baselines_file_text(held.state));
      EXPECT_GE(notify.wait_for_calls(1).size(), 1u);
    }
    // Saved with the marks: the next start reads them from the file and says no more.
    test::LockedGuard again;
    again.state.data_dir = dir;
    load_guard_files(again.lock);
    EXPECT_TRUE(again.state.feed.empty());
    // The marks went through the file: without them the accounts would load as never sealed, and
    // the warning to check each of them would have no trace left.
    for (const auto& a : again.state.accounts) EXPECT_TRUE(a.baseline_lost) << a.name;
    EXPECT_EQ(again.state.accounts.size(), c.guarded.size());
  }
}

// An account that baselines.json holds a baseline for stays guarded when accounts.txt does not
// list it (a list cut short, emptied or lost), and the operator is told; past the limit of 64,
// accounts with a baseline come first and the ones left out are told too.
TEST(GuardFilesLoad, AccountsThatOnlyTheBaselinesHoldStayGuardedAndAreTold) {
  std::vector<std::string> many;  // 64 valid names, none of them alice, bob or carol
  for (int i = 0; i < 64; ++i) {
    // Counts through two letters: 0 gives "naa", 26 gives "nba" and 63 gives "ncl". The names come
    // out in byte order, so lists built from them match the order of a saved file.
    many.push_back(std::string("n") + char('a' + i / 26) + char('a' + i % 26));
  }
  std::string many_text;
  for (const auto& name : many) many_text += name + "\n";
  // The shortest baseline used here, a single header line. It is enough for an account to count as
  // sealed.
  const std::string header = "owner " + kArrow + " (root) " + kDot + " threshold 1";
  const std::vector<std::string> abc = {"alice", "bob", "carol"};
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> change;
    std::vector<std::string> accounts;
    std::vector<std::string> unlisted;
    std::vector<std::string> left_out;
    std::vector<std::string> lost;
  };
  // Of the 64 places, three go to alice, bob and carol, who have baselines, so 61 remain for
  // listed names without one. Those are taken in list order, which leaves out the last three,
  // many[61] to many[63]. The accounts with baselines come after the listed ones.
  std::vector<std::string> first_61(many.begin(), many.begin() + 61);
  first_61.insert(first_61.end(), abc.begin(), abc.end());
  const std::vector<Case> cases = {
      {"an emptied list",
       [](const fs::path& dir) { write_text(dir / "accounts.txt", ""); },
       abc,
       abc,
       {},
       {}},
      {"no list at all",
       [](const fs::path& dir) { fs::remove(dir / "accounts.txt"); },
       abc,
       abc,
       {},
       {}},
      {"a list without bob",
       [](const fs::path& dir) { write_text(dir / "accounts.txt", "alice\ncarol\n"); },
       {"alice", "carol", "bob"},
       {"bob"},
       {},
       {}},
      {"a lost baseline the list lacks",
       [](const fs::path& dir) {
         write_text(dir / "accounts.txt", "alice\ncarol\n");
         // bob is missing from the list and his baseline is already marked as lost. He must still
         // be guarded and told as unlisted, and the mark must survive: he may not turn into an
         // unsealed account.
         edit_json(dir / "baselines.json", [](nlohmann::json& d) {
           d["bob"] = nlohmann::json::array({kLostBaselineLine});
         });
       },
       {"alice", "carol", "bob"},
       {"bob"},
       {},
       {"bob"}},
      {"64 other names listed, without baselines",
       [&](const fs::path& dir) { write_text(dir / "accounts.txt", many_text); },
       first_61,
       abc,
       {many[61], many[62], many[63]},
       {}},
      {"64 names listed with baselines, and one more baseline",
       [&](const fs::path& dir) {
         write_text(dir / "accounts.txt", many_text);
         nlohmann::json doc = nlohmann::json::object();
         // This replaces the whole file, so alice, bob and carol are gone from it. All 64 listed
         // names are sealed, and zed, sealed but not listed, is the 65th: with no unsealed account
         // to give way, zed is the one left out.
         for (const auto& name : many) doc[name] = nlohmann::json::array({header});
         doc["zed"] = nlohmann::json::array({header});
         write_text(dir / "baselines.json", pretty_json_text(doc));
       },
       many,
       {},
       {"zed"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path dir = tmp.path();
    test::LockedGuard saved_held(three_accounts(dir));
    save_guard_files(saved_held.lock);
    c.change(dir);
    test::NotifyStandIn notify;
    test::LockedGuard held;
    GuardState& state = held.state;
    state.data_dir = dir;
    load_guard_files(held.lock);

    std::vector<std::string> names;
    std::vector<std::string> lost;
    for (const auto& a : state.accounts) {
      names.push_back(a.name);
      if (a.baseline_lost) lost.push_back(a.name);
      // The two may never hold together. An account both sealed and lost would be compared with
      // its baseline and at the same time wait to be sealed afresh.
      EXPECT_FALSE(a.baseline_lost && a.baseline.has_value()) << a.name;
    }
    EXPECT_EQ(names, c.accounts);
    EXPECT_EQ(lost, c.lost);
    for (const auto& name : c.unlisted) {
      // Skips the lost one, which has no baseline to compare. For the others, the baseline of an
      // account missing from the list must be the one that was sealed before, not a new one.
      if (const WatchedAccount* was = find_account(saved_held.state, name);
          was != nullptr && !find_account(state, name)->baseline_lost) {
        EXPECT_EQ(find_account(state, name)->baseline, was->baseline) << name;
      }
    }

    // One line per account in the feed (oldest first here) and in the alert log, no damage.
    std::vector<std::string> expected_feed;
    std::vector<std::string> expected_log;
    for (const auto& name : c.unlisted) {
      expected_feed.push_back("@" + name +
                              " · kept guarded — baselines.json holds its baseline, but "
                              "accounts.txt does not list it; remove it in the console if it "
                              "should not be guarded");
      expected_log.push_back("UNLISTED @" + name +
                             ": kept guarded — baselines.json holds its baseline, but "
                             "accounts.txt does not list it");
    }
    const std::string past =
        "accounts.txt and baselines.json name more than 64 accounts in all, "
        "and those with a baseline are kept first";
    for (const auto& name : c.left_out) {
      // zed is the one account left out that has a baseline, so its line alone ends with the
      // warning that the baseline goes at the next save. The others had nothing to lose but their
      // place.
      const bool sealed = name == "zed";
      expected_feed.push_back("@" + name + " · not guarded — " + past +
                              (sealed ? "; its baseline is dropped at the next save" : ""));
      expected_log.push_back("NOT GUARDED @" + name + ": " + past);
    }
    std::vector<std::string> feed = feed_texts(state, kFeedErr);
    // feed_texts gives the newest line first. Turned round, the lines can be compared with the
    // expected list, which is built in the order of telling: unlisted accounts first, then those
    // left out.
    std::reverse(feed.begin(), feed.end());
    EXPECT_EQ(feed, expected_feed);
    std::vector<std::string> log;
    const std::string log_text = read_text(dir / "alerts.log");
    // Takes the log apart at its line feeds. The loop ends when no further line feed is found, so
    // text without one at the end would not be counted as a line.
    for (std::size_t at = 0, end; (end = log_text.find('\n', at)) != std::string::npos;
         at = end + 1) {
      const std::string line = log_text.substr(at, end - at);
      // Drops everything up to the first space, so that the comparison begins at UNLISTED or NOT
      // GUARDED and does not depend on what stands before it.
      log.push_back(line.substr(line.find(' ') + 1));
    }
    // Compared as a whole, so a DAMAGED line would fail the test as well: a list that is empty or
    // absent is a disagreement between the files, not damage.
    EXPECT_EQ(log, expected_log);
    const auto calls = notify.wait_for_calls(1);
    // One notification for all the accounts together, both kept and left out; the next checks ask
    // that it names each of them.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].starts_with("Ferrovantis: accounts.txt and baselines.json disagree\n--\n"))
        << calls[0];
    for (const auto& name : c.unlisted) {
      EXPECT_NE(calls[0].find("@" + name), std::string::npos) << calls[0];
    }
    for (const auto& name : c.left_out) {
      EXPECT_NE(calls[0].find("@" + name), std::string::npos) << calls[0];
    }

    // Saved at once: the two files agree again, and a restart says nothing more.
    EXPECT_EQ(read_text(dir / "accounts.txt"), accounts_file_text(state));
    EXPECT_EQ(read_text(dir / "baselines.json"), baselines_file_text(state));
    // With zed in the last case, this also shows that the dropped baseline is really gone from the
    // file, for it would be told again otherwise.
    const GuardState again = load_from(dir);
    EXPECT_TRUE(again.feed.empty());
    std::vector<std::string> names_again;
    for (const auto& a : again.accounts) names_again.push_back(a.name);
    EXPECT_EQ(names_again, c.accounts);
  }
}

// Both files damaged at once: a baseline cut off inside its entry still names its account, which
// stays guarded as one whose baseline was lost.
TEST(GuardFilesLoad, ABaselineCutInsideItsEntryStillNamesItsAccount) {
  TempDir tmp;
  test::LockedGuard saved(three_accounts(tmp.path()));
  save_guard_files(saved.lock);
  // An empty list is sound, so the only damage is in baselines.json. All three names must
  // therefore come from the baselines file, carol's from an entry that never closes.
  write_text(tmp.path() / "accounts.txt", "");
  cut_after(tmp.path() / "baselines.json", "\"carol\"", 14);
  test::NotifyStandIn notify;
  const GuardState state = load_from(tmp.path());
  std::vector<std::string> names;
  for (const auto& a : state.accounts) names.push_back(a.name);
  EXPECT_EQ(names, (std::vector<std::string>{"alice", "bob", "carol"}));
  EXPECT_TRUE(state.accounts[2].baseline_lost);
  EXPECT_FALSE(state.accounts[2].baseline.has_value());
  EXPECT_TRUE(state.accounts[1].baseline.has_value());
  std::size_t unlisted = 0;
  for (const auto& text : feed_texts(state, kFeedErr)) {
    unlisted += text.find(" · kept guarded — ") != std::string::npos ? 1 : 0;
  }
  // carol is told as kept guarded like the two others, although her baseline itself was lost: her
  // name in the file is enough.
  EXPECT_EQ(unlisted, 3u);
}

// Removing an account keeps its settings, so rotation.json may hold more than 64 members: the
// guarded accounts' settings always load, and the members left out are told.
TEST(GuardFilesLoad, GuardedAccountsSettingsAlwaysLoadAndTheLeftOutAreTold) {
  TempDir tmp;
  nlohmann::json doc = nlohmann::json::object();
  std::vector<std::string> names;  // 80 members in byte order, before "zed"
  for (int i = 0; i < 80; ++i) {
    // The 80 names run from "maa" through "mdb", which is number 79. With zed added below, the
    // file holds 81 members, 17 more than the 64 kept.
    names.push_back(std::string("m") + char('a' + i / 26) + char('a' + i % 26));
    doc[names.back()] = {{"mode", "alert"}, {"backups", nlohmann::json::array()}};
  }
  doc["zed"] = {{"mode", "one_tap"}, {"backups", nlohmann::json::array({test::kKeyB})}};
  // The two guarded accounts are the last members in byte order, so simply taking the first 64
  // would lose the settings of both. Each has a key of its own, which shows that neither got the
  // other's settings.
  doc[names[79]] = {{"mode", "one_tap"}, {"backups", nlohmann::json::array({test::kKeyC})}};
  write_text(tmp.path() / "rotation.json", doc.dump());
  write_text(tmp.path() / "accounts.txt", "zed\n" + names[79] + "\n");

  test::LockedGuard held;
  GuardState& state = held.state;
  state.data_dir = tmp.path();
  load_guard_files(held.lock);
  const auto& s = state.rotation_settings;
  // The two guarded accounts take two places and leave 62 for the others, filled in byte order.
  // That keeps numbers 0 to 61, the last being "mcj", and drops number 62, "mck".
  EXPECT_EQ(s.size(), 64u);
  EXPECT_EQ(s.at("zed"), (RotationSettings{{key(test::kKeyB)}, RotationMode::OneTap}));
  EXPECT_EQ(s.at(names[79]), (RotationSettings{{key(test::kKeyC)}, RotationMode::OneTap}));
  EXPECT_TRUE(s.contains(names[61]));   // the 62nd of the others
  EXPECT_FALSE(s.contains(names[62]));  // the 63rd

  // Numbers 62 to 78, which are "mck" to "mda", 17 names. Number 79 is guarded and so not among
  // them.
  const std::vector<std::string> left_out(names.begin() + 62, names.begin() + 79);
  std::string all;
  for (const auto& name : left_out) all += (all.empty() ? "@" : ", @") + name;
  // The feed names eight of them, "mck" to "mcr", and gives the other nine as a number. This is
  // also the only error: no baselines.json exists here, and with no kept copy beside it that is
  // not damage.
  ASSERT_EQ(feed_texts(state, kFeedErr),
            std::vector<std::string>{
                "rotation.json holds settings for more accounts than the 64 it keeps — 17 left "
                "out, none of them guarded: @mck, @mcl, @mcm, @mcn, @mco, @mcp, @mcq, @mcr and 9 "
                "more; they are dropped at the next save"});
  // The alert log holds all 17 names, so the ones shortened to a number in the feed can still be
  // found there.
  const std::string log = read_text(tmp.path() / "alerts.log");
  EXPECT_NE(log.find(" LEFT OUT rotation.json: settings of 17 account(s) past the 64 it keeps, "
                     "none of them guarded — " +
                     all + "\n"),
            std::string::npos)
      << log;

  // The next save keeps what loaded; a start after it is silent, and the settings are there.
  save_guard_files(held.lock);
  const GuardState again = load_from(tmp.path());
  EXPECT_TRUE(again.feed.empty());
  EXPECT_EQ(again.rotation_settings, state.rotation_settings);
}

// The counterpart of the damage tests: three sound files must load without any message or extra
// file. A false alarm at each start would teach the operator to ignore the real ones.
TEST(GuardFilesDamage, SoundFilesLoadWithoutAWord) {
  TempDir tmp;
  test::NotifyStandIn notify;
  test::LockedGuard saved(three_accounts(tmp.path()));
  save_guard_files(saved.lock);
  const GuardState state = load_from(tmp.path());
  EXPECT_EQ(state.accounts.size(), 3u);
  EXPECT_TRUE(state.feed.empty());
  // Not even an empty log may be created when there is nothing to tell.
  EXPECT_FALSE(fs::exists(tmp.path() / "alerts.log"));
  // The empty prefix matches every entry, so the folder holds the three guard files and nothing
  // else: no kept copy and no temporary file left over from the save.
  EXPECT_EQ(entries_starting(tmp.path(), "").size(), 3u);
}

// A data folder that is a file, or lies under one, holds no guard files: nothing is damaged, and
// the first save says why it fails, and that the alert log cannot take its line either.
TEST(GuardFilesDamage, ADataFolderThatIsNoFolderHoldsNothing) {
  TempDir tmp;
  write_text(tmp.path() / "file", "x");
  // The first path is the file itself, the second a folder under it that cannot exist. Both fail
  // with the system's "Not a directory", which loading must treat like a folder with no guard
  // files in it.
  for (const fs::path& dir : {tmp.path() / "file", tmp.path() / "file" / "data"}) {
    test::LockedGuard held(load_from(dir));
    GuardState& state = held.state;
    EXPECT_TRUE(state.accounts.empty());
    EXPECT_TRUE(state.feed.empty());
    EXPECT_TRUE(state.files.held.empty());
    save_guard_files(held.lock);
    const auto errors = feed_texts(state, kFeedErr);
    // Newest first: the failed save was told before the log's own failure, so it stands at
    // errors[1]. The save names accounts.txt alone, although no file could be written here.
    ASSERT_EQ(errors.size(), 2u) << dir;
    EXPECT_TRUE(errors[1].starts_with("guard files not saved — accounts.txt: ")) << errors[1];
    EXPECT_TRUE(errors[0].starts_with("alerts.log not written — Not a directory")) << errors[0];
  }
  EXPECT_EQ(read_text(tmp.path() / "file"), "x");
}

// A damaged file that cannot be moved aside is never written over.
TEST(GuardFilesDamage, AHeldFileIsNeverWritten) {
  TempDir tmp;
  test::LockedGuard held(three_accounts(tmp.path()));
  GuardState& state = held.state;
  write_text(tmp.path() / "baselines.json", "{\"alice\": [");
  // Set by hand to stand for a load that could not move the file aside. The state holds sound
  // baselines at this point, so a save that ignored the mark would visibly replace the text above.
  state.files.held.insert("baselines.json");
  save_guard_files(held.lock);
  EXPECT_EQ(read_text(tmp.path() / "baselines.json"), "{\"alice\": [");
  // The mark holds back one file, not the whole save: the two others are still written.
  EXPECT_EQ(read_text(tmp.path() / "accounts.txt"), accounts_file_text(state));
  EXPECT_EQ(read_text(tmp.path() / "rotation.json"), rotation_file_text(state));
  // Leaving out a held file is no failure of the save, so it is not told again here.
  EXPECT_TRUE(state.feed.empty());
}

// Root ignores permission bits, so the load runs in a child that gives up root first.
TEST(GuardFilesDamage, AFileThatCannotBeMovedIsHeldAndSaid) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "data";
  fs::create_directory(dir);
  write_text(dir / "accounts.txt", "alice\n");
  write_text(dir / "baselines.json", "{\"alice\": [");
  ::chmod((dir / "accounts.txt").c_str(), 0644);
  ::chmod((dir / "baselines.json").c_str(), 0644);
  // With mode 0555 the folder can be listed and its files opened, but no entry can be made,
  // renamed or removed. Reading therefore succeeds and shows the damage, while moving the file
  // aside and saving both fail.
  ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is given up first, because after setuid the process would no longer have the right
    // to change it. Exit status 3 is kept for failing here, so the parent can skip the test. A
    // process that is not root has nothing to give up.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    test::LockedGuard held;
    GuardState& state = held.state;
    state.data_dir = dir;
    load_guard_files(held.lock);
    // Newest first: the save of what loaded, made at once, fails in this folder and says so,
    // after the alert log, which cannot be made there either, told that its lines wait.
    const auto errors = feed_texts(state, kFeedErr);
    // The size is checked first, so the three entries are read only when they exist. The result
    // has to leave the child as an exit status, since an assertion failing there would not reach
    // the parent. _exit also skips destructors, so the child does not clean up the folder the
    // parent still uses.
    const bool said =
        errors.size() == 3 &&
        errors[2].rfind("alerts.log not written — Permission denied", 0) == 0 &&
        errors[1].find("could not be moved aside (Permission denied)") != std::string::npos &&
        errors[1].find("never written over") != std::string::npos &&
        errors[0].rfind("guard files not saved — accounts.txt: Permission denied", 0) == 0;
    ::_exit(state.files.held.contains("baselines.json") && said ? 0 : 1);
  }
  int status = 0;
  // Waits for the child to end before the folder is made writable again below; otherwise the child
  // could move the file after all. The mode has to go back in any case, so that the folder's
  // contents can be removed.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::chmod(dir.c_str(), 0755);
  // Comes after the mode was restored, because skipping leaves the test at once.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot drop root";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The bytes on disk are the final proof: the damaged file is still there, unchanged, after a
  // load that could neither keep it aside nor save over it.
  EXPECT_EQ(read_text(dir / "baselines.json"), "{\"alice\": [");
}

}  // namespace
}  // namespace fv
