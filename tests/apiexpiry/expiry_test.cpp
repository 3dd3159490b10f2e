/*
 * Checks the list of API-key expiry dates: the rules for an entry, the JSON file that holds the
 * list, and the warnings posted from it. Most tests use a temporary home, where adding, removing
 * and loading meet in one file that the tests also write and read directly. A damaged file still
 * gives its sound entries, with a list of problems, and a change keeps the damaged file under
 * another name before the new list replaces it. Days left decide status, order and warnings, so
 * date_of makes dates relative to today.
 */
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/apiexpiry/expiry.h"
#include "tests/support/locked_guard.h"
#include "tests/support/no_hard_links.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/temp_home.h"

namespace fv {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The date of a day number, for entries relative to today.
std::string date_of(std::int64_t z) {
  // Moves day 0 from 1970-01-01 to 0000-03-01. With years that start in March the leap day comes
  // last and needs no special case. Day 19723 becomes 739191 here, and the steps below take it to
  // 2024-01-01.
  z += 719468;
  // An era is 400 years, or 146097 days. Integer division truncates toward zero, so a negative day
  // is first moved down by 146096 to land in the era before. 739191 falls in era 5, with 8706 days
  // left over.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365: (8706 - 5) / 365 = 23, so the year counted
  // from March is 2023.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  // Day of the year with 1 March as 0: 8706 - (8395 + 5) = 306.
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // From March on, five months in a row add up to 153 days, which lets one division find the
  // month, with March as 0: (5 * 306 + 2) / 153 = 10, January.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  char text[48];
  // January and February belong to the March year before, so they add one: 2023 becomes 2024.
  std::snprintf(text, sizeof text, "%04lld-%02u-%02u", static_cast<long long>(y + (m <= 2)), m, d);
  return text;
}

using test::TempHome;

fs::path expiry_file(const TempHome& home) {
  // Spelt out apart from expiry_file_path, so the tests fail if the list moves to another place.
  return home.path() / "Library" / "Application Support" / "ferrovantis" / "apikey-expiry.json";
}

void write_file(const TempHome& home, const std::string& text) {
  // The folder must exist first, since a test may write the file before anything has been saved.
  fs::create_directories(expiry_file(home).parent_path());
  test::write_text(expiry_file(home), text);
}

TEST(ExpiryDate, RealDatesOfTheRequiredFormOnly) {
  EXPECT_EQ(parse_expiry_date("2024-01-01"), 19723);
  // A real date, but refused: years run from 2000 to 2200. No value at all comes back, not day
  // number 0.
  EXPECT_EQ(parse_expiry_date("1970-01-01"), std::nullopt);
  EXPECT_EQ(parse_expiry_date("2000-01-01"), 10957);
  EXPECT_TRUE(parse_expiry_date("2024-02-29"));
  EXPECT_TRUE(parse_expiry_date("2000-02-29"));
  EXPECT_TRUE(parse_expiry_date("2200-12-31"));
  EXPECT_TRUE(parse_expiry_date(" \t2030-04-30 \n"));
  // Each part has a fixed number of digits, so 2025-1-01 and +025-01-01 are refused. Others fail
  // on the separators, the length, the calendar or the range of years.
  for (const char* refused :
       {"2023-02-29", "2100-02-29", "2025-13-01", "2025-00-10", "2025-04-31", "2025-01-00",
        "1999-12-31", "2201-01-01", "2025-1-01", "2025-01-1", "2025/01/01", "20250101",
        "2025-01-01x", "+025-01-01", "2025-0a-01", ""}) {
    EXPECT_FALSE(parse_expiry_date(refused)) << refused;
  }
  // The date's day number less the one passed in: 19733 - 19723 = 10. It turns negative once the
  // date is past.
  EXPECT_EQ(days_left("2024-01-11", 19723), 10);
  EXPECT_EQ(days_left("2024-01-01", 19733), -10);
  EXPECT_EQ(days_left("bad", 0), std::nullopt);
  // Ties date_of to the day numbers that parse_expiry_date gives, since the tests below rely on
  // both.
  EXPECT_EQ(date_of(19723), "2024-01-01");
}

TEST(ExpiryEntry, ValidationStepsInOrder) {
  struct Case {
    std::string label, provider, expires, message;
  };
  // 7 * 5 + 5 = 40 characters, the longest name allowed. It is made of short words, so no long run
  // in it looks like a key.
  const std::string forty = "word word word word word word word words";
  const std::string too_long = forty + "s";
  // The checks run in a fixed order: too_long comes with a bad date as well, and the name is what
  // gets reported. A run of 24 letters is taken for a key, and so is AKIA with 16 more characters.
  // The provider must match the list exactly, in case and spaces.
  const Case cases[] = {
      {"  ", "OpenAI", "2030-01-01", "give the key a name, e.g. \"Main Anthropic key\""},
      {too_long, "OpenAI", "bad", "name is too long (max 40 characters)"},
      {"my " + std::string(24, 'w') + " key", "OpenAI", "2030-01-01",
       "that looks like the key itself — never paste a key here, just a name for it"},
      {"AKIA" + std::string(16, 'Q'), "AWS", "2030-01-01",
       "that looks like the key itself — never paste a key here, just a name for it"},
      {"a<b", "OpenAI", "2030-01-01", "name has characters that aren't allowed"},
      {"a\"b", "OpenAI", "2030-01-01", "name has characters that aren't allowed"},
      {"a\tb", "OpenAI", "2030-01-01", "name has characters that aren't allowed"},
      {"a\\b", "OpenAI", "2030-01-01", "name has characters that aren't allowed"},
      {"a>b", "OpenAI", "2030-01-01", "name has characters that aren't allowed"},
      {"ok", " OpenAI", "2030-01-01", "pick a provider from the list"},
      {"ok", "openai", "2030-01-01", "pick a provider from the list"},
      {"ok", "OpenAI", "2030-02-30", "expiry date must be a real date (YYYY-MM-DD)"},
  };
  for (const Case& c : cases) {
    const auto entry = validate_expiry_entry(c.label, c.provider, c.expires);
    ASSERT_FALSE(entry) << c.label;
    EXPECT_EQ(entry.error(), c.message) << c.label;
  }
  const auto example = validate_expiry_entry("Main Anthropic key", "XPR / WebAuth", "2030-01-01");
  EXPECT_TRUE(example);
  ASSERT_EQ(forty.size(), 40u);
  EXPECT_TRUE(validate_expiry_entry(forty, "Other", "2030-01-01"));
  // ü takes two bytes in UTF-8, so this name has 41 bytes but 40 characters: the limit counts
  // characters.
  EXPECT_TRUE(validate_expiry_entry("ü" + forty.substr(1), "Other", "2030-01-01"));
  // 23 letters in a row, one short of the run refused above.
  EXPECT_TRUE(validate_expiry_entry(std::string(23, 'w') + " ü", "Other", "2030-01-01"));
  // Trimming the name also takes off U+3000, the ideographic space. Name and date are stored
  // trimmed, unlike the provider, which is refused with a space.
  const auto trimmed = validate_expiry_entry("  Spaced name \u3000", "Other", " 2030-01-01 ");
  ASSERT_TRUE(trimmed);
  EXPECT_EQ(*trimmed, (ExpiryEntry{"Spaced name", "Other", "2030-01-01"}));
}

TEST(ExpiryTracker, AddListAndRemoveThroughTheFile) {
  TempHome home;
  // Read once and also passed to expiry_list_body, so the dates and the days left are counted from
  // the same day even if midnight passes.
  const std::int64_t today = today_day_number();
  ASSERT_TRUE(add_expiry_entry("Later", "OpenAI", date_of(today + 40)).outcome);
  ASSERT_TRUE(add_expiry_entry(" Today ", "GitHub", date_of(today)).outcome);
  ASSERT_TRUE(add_expiry_entry("Gone", "AWS", date_of(today - 1)).outcome);
  ASSERT_TRUE(add_expiry_entry("Fortnight", "Slack", date_of(today + 14)).outcome);
  ASSERT_TRUE(add_expiry_entry("Fifteen", "Stripe", date_of(today + 15)).outcome);
  ASSERT_TRUE(add_expiry_entry("Also today", "Other", date_of(today)).outcome);
  // Names are compared without regard to case, so Later already takes this one.
  EXPECT_EQ(add_expiry_entry("LATER", "Other", "2030-01-01").outcome.error(),
            "a key with that name is already tracked");

  const json list = json::parse(expiry_list_body(today));
  EXPECT_EQ(list["ok"], true);
  EXPECT_EQ(list["providers"], json({"Anthropic", "OpenAI", "GitHub", "Stripe", "AWS", "Google",
                                     "Slack", "Hugging Face", "XPR / WebAuth", "Other"}));
  // Collected in the order of the reply: fewest days left first, and equal days in the order they
  // were added, so Today stays before Also today. Below 0 is expired, 0 to 14 is soon, 15 and more
  // is ok.
  std::vector<std::string> order;
  for (const json& item : list["items"]) {
    order.push_back(item["label"].get<std::string>() + " " + item["status"].get<std::string>() +
                    " " + std::to_string(item["days_left"].get<std::int64_t>()));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"Gone expired -1", "Today soon 0", "Also today soon 0",
                                             "Fortnight soon 14", "Fifteen ok 15", "Later ok 40"}));
  // dump writes the members in alphabetical order without spaces, so the whole item can be
  // compared as one text.
  EXPECT_EQ(list["items"][0].dump(), "{\"days_left\":-1,\"expires\":\"" + date_of(today - 1) +
                                         "\",\"label\":\"Gone\",\"provider\":\"AWS\",\"status\":"
                                         "\"expired\"}");

  EXPECT_EQ(remove_expiry_entry("nothing").outcome.error(), "no key with that name");
  // Removal trims the name and ignores case, just as adding does.
  ASSERT_TRUE(remove_expiry_entry("  LATER ").outcome);
  // Six were added and one removed; the refused second LATER left nothing behind.
  EXPECT_EQ(load_expiry_list().entries.size(), 5u);
  const std::string text = test::read_text(expiry_file(home));
  // The list is saved as a compact array, with no newline at its end.
  EXPECT_EQ(text.substr(0, 2), "[{");
  EXPECT_NE(text.find("{\"expires\":\"" + date_of(today) +
                      "\",\"label\":\"Today\",\"provider\":\"GitHub\"}"),
            std::string::npos);
  EXPECT_NE(text.back(), '\n');
  struct stat info {};
  ASSERT_EQ(::stat(expiry_file(home).c_str(), &info), 0);
  // Owner read and write only, so other users of the machine cannot read the list.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // A save goes through this temporary name, which must be gone once the list is in place.
  EXPECT_FALSE(fs::exists(expiry_file(home).string() + ".tmp"));

  for (const char* label : {"Today", "Gone", "Fortnight", "Fifteen", "also TODAY"}) {
    ASSERT_TRUE(remove_expiry_entry(label).outcome) << label;
  }
  // Removing the last entry leaves an empty array, not a missing file.
  EXPECT_EQ(test::read_text(expiry_file(home)), "[]");
  EXPECT_EQ(remove_expiry_entry("Today").outcome.error(), "no key with that name");
}

TEST(ExpiryTracker, TheFileKeepsItsFirst100ValidEntriesAndDropsTheRest) {
  TempHome home;
  // Four unusable entries, each bad for its own reason, come before 150 good ones; they must not
  // use up the limit of 100.
  json file = json::array();
  file.push_back({{"label", 5}, {"provider", "OpenAI"}, {"expires", "2030-01-01"}});
  file.push_back({{"label", "misspelt"}, {"provider", "Open AI"}, {"expires", "2030-01-01"}});
  file.push_back("not an object");
  file.push_back({{"label", "no date"}, {"provider", "OpenAI"}});
  for (int i = 0; i < 150; ++i) {
    file.push_back(
        {{"label", "key " + std::to_string(i)}, {"provider", "Other"}, {"expires", "2030-01-01"}});
  }
  write_file(home, file.dump());
  const ExpiryList list = load_expiry_list();
  ASSERT_EQ(list.entries.size(), 100u);
  EXPECT_EQ(list.entries.front().label, "key 0");
  EXPECT_EQ(list.entries.back().label, "key 99");
  // Problems count the entries of the file from 1, bad ones included: the hundredth good one is
  // entry 4 + 100 = 104, so the cut is reported at 105. All that lies beyond it makes one problem,
  // not 50.
  EXPECT_EQ(list.problems, (std::vector<std::string>{
                               "entry 1 is not an object with a text label, provider and expires",
                               "entry 2: pick a provider from the list",
                               "entry 3 is not an object with a text label, provider and expires",
                               "entry 4 is not an object with a text label, provider and expires",
                               "more than 100 entries: entry 105 and the rest are left out"}));
  EXPECT_EQ(add_expiry_entry("key 150", "Other", "2030-01-01").outcome.error(),
            "tracking limit reached (100)");
  EXPECT_EQ(test::read_text(expiry_file(home)), file.dump()) << "a refusal saves nothing";

  // The change keeps what could not be read aside before the sound rest is saved.
  const ExpiryChange removed = remove_expiry_entry("key 0");
  ASSERT_TRUE(removed.outcome);
  ASSERT_TRUE(removed.kept_aside);
  // The kept file is the old one byte for byte, so keys 100 to 149, which the new list leaves out,
  // can still be found there.
  EXPECT_EQ(test::read_text(expiry_file(home).parent_path() / *removed.kept_aside), file.dump());
  // The first problem in full, then the number of the others: 5 - 1 = 4.
  EXPECT_EQ(removed.damage,
            "entry 1 is not an object with a text label, provider and expires (and 4 more)");
  const json rewritten = json::parse(test::read_text(expiry_file(home)));
  // The 100 entries that were loaded, less the one removed. The bad entries and those past the
  // limit are not written back.
  EXPECT_EQ(rewritten.size(), 99u);
  EXPECT_EQ(rewritten[0]["label"], "key 1");
  // With 99 entries there is room again, so the name refused above now goes in.
  const ExpiryChange added = add_expiry_entry("key 150", "Other", "2030-01-01");
  ASSERT_TRUE(added.outcome);
  EXPECT_FALSE(added.kept_aside) << "the new list is sound";
}

// What a damaged file still gives, and the first thing wrong with it. A label is never quoted:
// one the rules refuse may be a key.
TEST(ExpiryFile, ADamagedFileLoadsWhatIsSoundAndSaysWhy) {
  TempHome home;
  // This entry and the next are 55 bytes each, and the positions expected below depend on it: both
  // in brackets with a comma make 113 bytes, so a NUL behind them is byte 114.
  const std::string a = R"({"expires":"2030-01-01","label":"A","provider":"Other"})";
  const std::string b = R"({"expires":"2031-01-01","label":"B","provider":"Slack"})";
  // 100000 arrays inside one another: a reader that called itself once per level could run out of
  // stack. Its 200000 bytes stay under the file size limit.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The place of the damage decides what is rescued. Entries complete before it are kept, even
  // when the array is never closed. After a NUL in the array or a byte that is not UTF-8 nothing
  // more is taken, so B is lost there, while an entry that is valid JSON but breaks the rules
  // costs only itself. Bytes and columns count from 1: the bracket and A take 56, so the next byte
  // is 57. The NUL is built with an explicit length, as a plain literal would end at it.
  const struct {
    std::string text;
    std::vector<std::string> labels;
    std::string damage;
  } cases[] = {
      {"[" + a + "," + b + "]", {"A", "B"}, ""},
      {"[" + a + "," + b + "]" + std::string("\0", 1) + "[]",
       {"A", "B"},
       "holds a NUL byte at byte 114"},
      {"[" + a + std::string("\0", 1) + "," + b + "]",
       {"A"},
       "holds a NUL byte at byte 57 (and 1 more)"},
      {"[" + a + "," + b,
       {"A", "B"},
       "not valid JSON: parse error at line 1, column 113: syntax error while parsing array - "
       "unexpected end of input; expected ']'"},
      {"[" + a + ",{\"label\":\"B",
       {"A"},
       "not valid JSON: parse error at line 1, column 69: syntax error while parsing value - "
       "invalid string: missing closing quote"},
      {"[" + a + ",\"\xff\"," + b + "]", {"A"}, "not UTF-8 text (and 1 more)"},
      {"{\"A\":" + a + "}", {}, "not a JSON array"},
      {"",
       {},
       "not valid JSON: parse error at line 1, column 1: syntax error while parsing value - "
       "unexpected end of input; expected '[', '{', or a literal"},
      {"[" + a + "," + deep + "," + b + "]",
       {"A", "B"},
       "entry 2 is not an object with a text label, provider and expires"},
      {R"([{"expires":"2030-01-01","label":{"x":[1]},"provider":"Other"},)" + b + "]",
       {"B"},
       "entry 1 is not an object with a text label, provider and expires"},
      {R"([{"expires":"2030-01-01","label":"ghp_)" + std::string(36, 'k') +
           R"(","provider":"Other"},)" + b + "]",
       {"B"},
       "entry 1: that looks like the key itself — never paste a key here, just a name for it"},
  };
  for (const auto& c : cases) {
    write_file(home, c.text);
    const ExpiryList list = load_expiry_list();
    std::vector<std::string> labels;
    for (const ExpiryEntry& entry : list.entries) labels.push_back(entry.label);
    EXPECT_EQ(labels, c.labels) << c.text.substr(0, 80);
    // The text is empty for a sound list; otherwise it gives the first problem and how many more
    // there are.
    EXPECT_EQ(expiry_damage_text(list), c.damage) << c.text.substr(0, 80);
  }
}

TEST(ExpiryFile, WhatCannotBeReadAtAllIsDamagedToo) {
  TempHome home;
  const fs::path file = expiry_file(home);
  fs::create_directories(file.parent_path());
  const fs::path elsewhere = home.path() / "elsewhere.json";
  test::write_text(elsewhere, R"([{"expires":"2030-01-01","label":"A","provider":"Other"}])");
  // Four things that can stand at the list's path without being a readable list. The third is
  // 1048576 spaces between two brackets, two bytes over the limit. The last is a FIFO, where an
  // ordinary open for reading would wait for a writer and hang the test.
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[&] { fs::create_directory(file); }, "Is a directory"},
      {[&] { fs::create_symlink(elsewhere, file); },
       "apikey-expiry.json is a symbolic link — refusing to follow it"},
      {[&] { test::write_text(file, "[" + std::string(1024 * 1024, ' ') + "]"); },
       "apikey-expiry.json is larger than 1048576 bytes — refusing to read it"},
      {[&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       "apikey-expiry.json is not a regular file — refusing to read it"},
  };
  for (const auto& [plant, damage] : cases) {
    plant();
    const ExpiryList list = load_expiry_list();
    EXPECT_TRUE(list.entries.empty());
    EXPECT_EQ(expiry_damage_text(list), damage);
    const ExpiryChange added = add_expiry_entry("New", "Other", "2030-01-01");
    // A list that cannot be read does not block a change: what stood there is kept under another
    // name and the add succeeds.
    ASSERT_TRUE(added.outcome) << damage;
    ASSERT_TRUE(added.kept_aside) << damage;
    EXPECT_TRUE(added.kept_aside->starts_with("apikey-expiry.json.damaged-")) << *added.kept_aside;
    // symlink_status looks at the entry itself and does not follow it, so the row with the link
    // checks the link and not its target.
    EXPECT_TRUE(fs::exists(fs::symlink_status(file.parent_path() / *added.kept_aside)));
    // Holds just the new entry, since nothing was read from what stood here before.
    EXPECT_EQ(test::read_text(file),
              R"([{"expires":"2030-01-01","label":"New","provider":"Other"}])");
    // Frees the name for the next row; what was kept aside stays in the folder.
    fs::remove(file);
  }
  EXPECT_EQ(test::read_text(elsewhere),
            R"([{"expires":"2030-01-01","label":"A","provider":"Other"}])")
      << "a linked list is kept aside as a link, never written through";

  // A data folder that is no folder holds no list; the save says why it cannot make one.
  fs::remove_all(file.parent_path());
  // A plain file now stands where the folder belongs, so no list can exist below it. Loading
  // treats that as having no list, not as damage.
  test::write_text(file.parent_path(), "");
  EXPECT_EQ(load_expiry_list().problems, std::vector<std::string>{});
  EXPECT_FALSE(add_expiry_entry("New", "Other", "2030-01-01").outcome);
}

// A home folder so deep that the list's path is just short enough to be used, and its
// kept-aside name, 19 bytes longer, is too long for the system.
fs::path home_too_deep_to_keep_aside(const fs::path& root) {
  const std::size_t tail = std::string(
                               "/Library/Application Support/ferrovantis/"
                               "apikey-expiry.json")
                               .size();
  // Each folder of 199 characters adds 200 bytes with its slash. The 2 in the condition leaves at
  // least one character for the last folder's name.
  fs::path home = root;
  while (home.string().size() + 200 + tail + 2 <= 4090) home /= std::string(199, 'h');
  // Fills the list's path up to exactly 4090 bytes with a name of at most 200 characters, within
  // the usual limit of 255. The kept-aside path would be 4090 + 19 = 4109 bytes, more than the
  // 4096 that Linux takes.
  home /= std::string(4090 - tail - home.string().size() - 1, 'h');
  fs::create_directories(home / "Library" / "Application Support" / "ferrovantis");
  return home;
}

TEST(ExpiryFile, WhenADamagedListCannotBeKeptAsideNothingIsSavedOverIt) {
  TempHome home;
  const fs::path deep = home_too_deep_to_keep_aside(home.path());
  // HOME must point at the deep folder until the end of the test, because each call finds the list
  // through it.
  const test::ScopedEnv deep_home("HOME", deep.c_str());
  const fs::path file = *expiry_file_path();
  // Checks the helper's arithmetic: with a shorter path the kept-aside name could fit, and the
  // failure tested here would not occur.
  ASSERT_EQ(file.string().size(), 4090u);
  const std::string damaged = R"([{"expires":"2030-01-01","label":"A","provider":"Other"},5])";
  test::write_text(file, damaged);

  const ExpiryChange added = add_expiry_entry("New", "Other", "2030-01-01");
  EXPECT_EQ(added.outcome.error(),
            "API-key expiry list apikey-expiry.json could not be read — entry 2 is not an object "
            "with a text label, provider and expires; it could not be kept aside either (File "
            "name too long), so nothing was saved over it — move it out of the way to change the "
            "list");
  EXPECT_FALSE(added.kept_aside);
  // A was read and could be taken out, but saving would lose the part that was not read, so
  // removal is refused as well.
  EXPECT_FALSE(remove_expiry_entry("A").outcome);
  EXPECT_EQ(test::read_text(file), damaged);
  // The list is the only thing in the folder: no temporary file and no half-made copy stays
  // behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

// Where no hard link can be made, the damaged list is kept as an owner-only copy of its bytes and
// stays in place until the new list replaces it.
TEST(ExpiryFile, WithoutHardLinksADamagedListIsCopiedNeverMoved) {
  TempHome home;
  const fs::path file = expiry_file(home);
  const std::string damaged = R"([{"expires":"2030-01-01","label":"A","provider":"Other"},5])";
  write_file(home, damaged);
  // An optional, because the result is set inside the callback and read after it.
  std::optional<ExpiryChange> added;
  ASSERT_TRUE(
      test::without_hard_links([&] { added = add_expiry_entry("New", "Other", "2030-01-01"); }));
  ASSERT_TRUE(added->outcome) << added->outcome.error();
  ASSERT_TRUE(added->kept_aside);
  const fs::path copy = file.parent_path() / *added->kept_aside;
  EXPECT_EQ(test::read_text(copy), damaged);
  // The copy holds the same names and dates as the list, so it gets the same owner-only access.
  EXPECT_EQ(fs::status(copy).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::hard_link_count(copy), 1u);
  // A from the damaged list, and New. The 5, which is no entry, is left in the copy alone.
  EXPECT_EQ(load_expiry_list().entries.size(), 2u);
  EXPECT_TRUE(load_expiry_list().problems.empty());
}

// The damaged list stays in place until a save replaces it: a save that fails leaves it there,
// beside its second name, which the next change names again rather than making another.
TEST(ExpiryFile, ASaveThatFailsLeavesTheDamagedListInPlace) {
  TempHome home;
  const fs::path file = expiry_file(home);
  const std::string damaged = R"([{"expires":"2030-01-01","label":"A","provider":"Other"},5])";
  write_file(home, damaged);
  // A folder at the temporary name cannot be replaced by a file.
  fs::create_directories(file.string() + ".tmp/inside");

  // The second round shows that failing again does not add another kept-aside name.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const ExpiryChange added = add_expiry_entry("New", "Other", "2030-01-01");
    EXPECT_EQ(added.outcome.error(), "Is a directory");
    // Not reported, because the change did not go through, although the second name is already
    // there. The three entries counted below are the list, the .tmp folder and that name.
    EXPECT_FALSE(added.kept_aside);
    EXPECT_EQ(test::read_text(file), damaged);
    EXPECT_EQ(expiry_damage_text(load_expiry_list()),
              "entry 2 is not an object with a text label, provider and expires");
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()),
              3);
  }
  fs::remove_all(file.string() + ".tmp");
  const ExpiryChange added = add_expiry_entry("New", "Other", "2030-01-01");
  ASSERT_TRUE(added.outcome) << added.outcome.error();
  ASSERT_TRUE(added.kept_aside);
  EXPECT_EQ(test::read_text(file.parent_path() / *added.kept_aside), damaged);
  // The new list and a single kept-aside name, so this change used the one that the failed
  // attempts had made.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 2);
}

TEST(ExpiryTracker, WithoutHomeNothingIsLoadedAndNothingSaved) {
  TempHome home;
  // USERPROFILE points to a usable folder here, to show that it is not taken in place of HOME.
  const test::ScopedEnv profile("USERPROFILE", home.path().c_str());
  // A relative HOME is refused like an empty one, since it would make the list's place depend on
  // the working directory.
  for (const char* unusable : {"", "relative/home"}) {
    const test::ScopedEnv no_home("HOME", unusable);
    EXPECT_FALSE(expiry_file_path());
    EXPECT_TRUE(load_expiry_list().entries.empty());
    // Loading gives an empty list without complaint, but a change must say why it cannot be saved.
    EXPECT_EQ(add_expiry_entry("name", "Other", "2030-01-01").outcome.error(), "no home folder");
  }
}

TEST(ExpiryTracker, ConcurrentAddsLoseNothing) {
  TempHome home;
  std::vector<std::thread> threads;
  // Each add reads the list, changes it and writes the whole file back, so overlapping adds would
  // overwrite one another if they did not take turns. The 8 * 5 = 40 names all differ and stay
  // below the limit of 100, so a missing entry can only be a lost one.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 5; ++i) {
        (void)add_expiry_entry("key " + std::to_string(t) + "-" + std::to_string(i), "Other",
                               "2030-01-01");
      }
    });
  }
  // Joined before counting, so that each add has finished.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(load_expiry_list().entries.size(), 40u);
}

// The warnings count days from the date they read themselves: a list written for one day and
// warned about on the next is made again, so no expectation depends on the hour the test runs.
template <typename Post>
void posted_on_one_day(Post post) {
  // post may run more than once, so it has to start afresh each time; the callers rewrite the file
  // and build a new guard.
  for (;;) {
    const std::int64_t today = today_day_number();
    post(today);
    // The same day before and after means that the warnings were counted from today. Otherwise
    // midnight fell in between and both steps run again.
    if (today_day_number() == today) return;
  }
}

TEST(ExpiryWarnings, StartUpPostsExpiredAndSoonKeysInFileOrder) {
  TempHome home;
  // emplace builds a new guard each time, so a repeated run leaves no warnings from the first one
  // in the feed.
  std::optional<test::LockedGuard> held;
  // The same list with a damaged entry after it.
  std::optional<test::LockedGuard> damaged_held;
  posted_on_one_day([&](std::int64_t today) {
    json file = json::array();
    // Not sorted by days left, so the feed can show that the file's order is kept. Forty lies
    // beyond the two weeks and gives no warning.
    for (const auto& [label, days] : std::vector<std::pair<std::string, int>>{
             {"Forty", 40}, {"Minus three", -3}, {"Zero", 0}, {"Seven", 7}}) {
      file.push_back(
          {{"label", label}, {"provider", "OpenAI"}, {"expires", date_of(today + days)}});
    }
    write_file(home, file.dump());
    post_expiry_warnings(held.emplace().lock);
    file.push_back("damaged");
    write_file(home, file.dump());
    post_expiry_warnings(damaged_held.emplace().lock);
  });
  GuardState& state = held->state;
  ASSERT_EQ(state.feed.size(), 3u);
  // The feed lists the newest first.
  EXPECT_EQ(state.feed[2].kind, "err");
  // The sign is turned for the reader: -3 days left reads as 3 days ago. A key that ends today is
  // not expired yet and gets the milder watch below.
  EXPECT_EQ(state.feed[2].text,
            "API key \"Minus three\" (OpenAI) EXPIRED 3 day(s) ago — replace it");
  EXPECT_EQ(state.feed[1].kind, "watch");
  EXPECT_EQ(state.feed[1].text,
            "API key \"Zero\" (OpenAI) expires in 0 day(s) — renew it before it lapses");
  EXPECT_EQ(state.feed[0].text,
            "API key \"Seven\" (OpenAI) expires in 7 day(s) — renew it before it lapses");

  // A damaged list says so first; what could be read still warns.
  GuardState& damaged = damaged_held->state;
  // The three warnings from before and the notice about the damage. The notice is posted first, so
  // it lies last, at index 3.
  ASSERT_EQ(damaged.feed.size(), 4u);
  EXPECT_EQ(damaged.feed[3].kind, "err");
  EXPECT_EQ(damaged.feed[3].text,
            "API-key expiry list apikey-expiry.json could not be read — entry 5 is not an object "
            "with a text label, provider and expires; reminders come only from what could be "
            "read, and the file is kept aside before the list is next changed");
  EXPECT_EQ(damaged.feed[0].text, state.feed[0].text);
}

// The warning starts two weeks out: 14 days left warns, 15 does not.
TEST(ExpiryWarnings, StartUpWarnsFromFourteenDaysLeftButNotFifteen) {
  TempHome home;
  std::optional<test::LockedGuard> held;
  posted_on_one_day([&](std::int64_t today) {
    json file = json::array();
    file.push_back(
        {{"label", "Fifteen"}, {"provider", "Stripe"}, {"expires", date_of(today + 15)}});
    file.push_back(
        {{"label", "Fourteen"}, {"provider", "Slack"}, {"expires", date_of(today + 14)}});
    write_file(home, file.dump());
    post_expiry_warnings(held.emplace().lock);
  });
  GuardState& state = held->state;
  // Only Fourteen is posted. Fifteen stands first in the file and gives nothing.
  ASSERT_EQ(state.feed.size(), 1u);
  EXPECT_EQ(state.feed[0].kind, "watch");
  EXPECT_EQ(state.feed[0].text,
            "API key \"Fourteen\" (Slack) expires in 14 day(s) — renew it before it lapses");
}

}  // namespace
}  // namespace fv
