/*
 * Checks that the vault's JSON writer and reader fit each other, with nlohmann::json as an outside
 * reader of what was written. Entries go through vault_entries_json into a secret text, and
 * parse_vault_entries_json turns such a text back into entries, or into no result. The reader is
 * strict about grammar but lenient about content: a malformed text is refused whole, while a
 * well-formed element of the wrong kind becomes an empty entry.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/apivault/vault_json.h"
#include "tests/apivault/vault_test_support.h"

namespace fv {
namespace {

using test::entry;

TEST(VaultJson, WritesCompactArrayWithStandardEscapesAndPlainUtf8) {
  std::vector<VaultEntry> entries;
  entries.push_back(entry("a\"b\\c", "Other", std::string("x\ty\n\x01z")));
  entries.push_back(entry("ünï €", "AWS", "AKIA"));
  const SecretString text = vault_entries_json(entries);
  EXPECT_EQ(text.view(),
            "[{\"label\":\"a\\\"b\\\\c\",\"provider\":\"Other\",\"secret\":\"x\\ty\\n\\u0001z\"},"
            "{\"label\":\"ünï €\",\"provider\":\"AWS\",\"secret\":\"AKIA\"}]");
  // Any standard reader reads it back to the same texts.
  const auto doc = nlohmann::json::parse(text.view());
  EXPECT_EQ(doc[0]["secret"], std::string("x\ty\n\x01z"));
  EXPECT_EQ(vault_entries_json({}).view(), "[]");
}

TEST(VaultJson, ReadsWhatItWroteAndWhatOtherWritersWrite) {
  std::vector<VaultEntry> entries;
  entries.push_back(entry("label \"1\"", "GitHub", "ghp_\\/\x7f"));
  const auto round = parse_vault_entries_json(vault_entries_json(entries).view());
  ASSERT_TRUE(round);
  ASSERT_EQ(round->size(), 1u);
  EXPECT_EQ((*round)[0].label, "label \"1\"");
  EXPECT_EQ((*round)[0].secret.view(), "ghp_\\/\x7f");

  const auto other = parse_vault_entries_json(
      " [ {\"secret\" : \"\\u00fc\\ud83d\\ude00\\/\", \"extra\": [1, {\"a\": null}, -2.5e+3],"
      " \"label\": \"L\", \"provider\": \"P\"},\n 7, \"text\", null, [],"
      " {\"label\": 5, \"provider\": \"X\", \"provider\": true}, {\"label\": \"a\", \"label\": "
      "\"b\"} ] ");
  ASSERT_TRUE(other);
  ASSERT_EQ(other->size(), 7u);
  EXPECT_EQ((*other)[0].secret.view(), "ü😀/");
  EXPECT_EQ((*other)[0].label, "L");
  EXPECT_EQ((*other)[0].provider, "P");
  // Index 5 is an object whose provider comes twice: the later true also wipes out the earlier
  // "X".
  for (std::size_t i = 1; i <= 5; ++i) {
    EXPECT_EQ((*other)[i].label, "") << i;
    EXPECT_EQ((*other)[i].provider, "") << i;
    EXPECT_TRUE((*other)[i].secret.empty()) << i;
  }
  EXPECT_EQ((*other)[6].label, "b");
}

TEST(VaultJson, RefusesAnythingThatIsNotOneJsonArray) {
  const std::string refused[] = {
      "",
      "{}",
      "\"x\"",
      "[",
      "[1,]",
      "[1] [",
      "[01]",
      "[1.]",
      "[.5]",
      "[tru]",
      "[\"\\ud800\"]",
      "[\"\\udc00\"]",
      "[\"\\x\"]",
      "[\"a\tb\"]",
      "[\"\xc3\"]",
      "[{\"a\" 1}]",
      "[{\"a\":1,}]",
      "[+1]",
      std::string(300, '[') + std::string(300, ']'),
  };
  for (const std::string& text : refused) {
    EXPECT_FALSE(parse_vault_entries_json(text)) << text;
  }
  // Nesting is bounded: 100 levels are read, yet 300 well-formed levels are refused above.
  EXPECT_TRUE(parse_vault_entries_json(std::string(100, '[') + std::string(100, ']')));
  EXPECT_TRUE(parse_vault_entries_json("[-0, 0.5e-7, 12E3, true, false]"));
}

}  // namespace
}  // namespace fv
