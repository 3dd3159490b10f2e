/*
 * Pins the exact bytes that the text helpers return when they write JSON strings, read fields from
 * form bodies and query strings, and repair invalid UTF-8. Larger sets of inputs sit in tables,
 * and each loop adds the input to the failure output so that a failing row can be told from the
 * others. The helpers treat a value that is too long in two ways: form_field shortens it, while
 * form_text and form_secret return an error. In both cases the length is that of the decoded and
 * repaired value, counted in characters and not in bytes.
 */
#include "src/main/console_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace fv {
namespace {

// Tab, newline and carriage return each become one space, so these three do not survive a round
// trip. Bytes of valid multi-byte UTF-8 pass through without escapes.
TEST(JsonString, EscapesQuotesBackslashesAndFoldsWhitespaceControls) {
  EXPECT_EQ(json_string("a\tb\"c\\d"), "\"a b\\\"c\\\\d\"");
  EXPECT_EQ(json_string("x\ny\rz"), "\"x y z\"");
  EXPECT_EQ(json_string(""), "\"\"");
  EXPECT_EQ(json_string("caf\xC3\xA9 \xE2\x82\xAC"), "\"caf\xC3\xA9 \xE2\x82\xAC\"");
}

TEST(JsonString, EscapesEveryOtherControlCharacterSoTheJsonStaysValid) {
  // The text is joined from pieces for two reasons: a zero byte inside one literal would end the
  // string early, and "\x01b" would be read as the single hex escape 1b.
  const std::string text = std::string("a") + '\x01' + "b" + '\x1f' + '\0' + '\x08' + '\x7f';
  const std::string literal = json_string(text);
  // Byte 7f stays as it is, because JSON requires escapes only for characters below 20 hex, the
  // quote and the backslash.
  EXPECT_EQ(literal, "\"a\\u0001b\\u001f\\u0000\\u0008\x7f\"");
  // The last argument turns exceptions off, so bad JSON gives a discarded value. The assertion
  // must come before get, which would throw on such a value.
  const auto parsed = nlohmann::json::parse(literal, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded());
  EXPECT_EQ(parsed.get<std::string>(), text);
}

TEST(JsonErrorBody, IsOkFalseThenTheMessage) {
  EXPECT_EQ(json_error_body("@x is not guarded"), "{\"ok\":false,\"error\":\"@x is not guarded\"}");
  const auto parsed =
      nlohmann::json::parse(json_error_body("@\x01 is not guarded"), nullptr, false);
  EXPECT_FALSE(parsed.is_discarded());
}

struct FormCase {
  const char* body;
  const char* name;
  std::size_t cap;
  // No value means that the field is absent. An empty string means that it is present without
  // content, as for a body that is just "account".
  std::optional<std::string> expected;
};

TEST(FormField, FindsDecodesAndCaps) {
  // The first matching field wins, and its value starts after the first '=', so "account=a=b"
  // gives "a=b". Names are compared as sent, without decoding or change of case. A percent sign
  // without two hex digits stays in the text. Repair comes before the cap: in "%ffab" with cap 2
  // the bad byte becomes one replacement character, which counts as one, so only "a" fits after
  // it.
  const FormCase cases[] = {
      {"a=1&account=bob&account=eve", "account", 32, "bob"},
      {"account", "account", 32, ""},
      {"x=1", "account", 32, std::nullopt},
      {"", "account", 32, std::nullopt},
      {"&&account=a=b&", "account", 32, "a=b"},
      {"Account=bob", "account", 32, std::nullopt},
      {"acc%6Funt=bob", "account", 32, std::nullopt},
      {"v=a%2Bb+c", "v", 32, "a+b c"},
      {"v=100%", "v", 32, "100%"},
      {"v=%zz", "v", 32, "%zz"},
      {"v=%4", "v", 32, "%4"},
      {"v=%e2%82%ac", "v", 32, "\xE2\x82\xAC"},
      {"v=%E2%82%AC", "v", 32, "\xE2\x82\xAC"},
      {"v=%ff", "v", 32, "\xEF\xBF\xBD"},
      {"v=123456789", "v", 8, "12345678"},
      // The cap counts characters and never cuts one.
      {"v=ab%e2%82%ac", "v", 4, "ab\xE2\x82\xAC"},
      {"v=ab%e2%82%ac", "v", 3, "ab\xE2\x82\xAC"},
      {"v=ab%e2%82%acd", "v", 2, "ab"},
      {"v=%ffab", "v", 2,
       "\xEF\xBF\xBD"
       "a"},
      {"v=%01x", "v", 32, std::string("\x01x")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(form_field(c.body, c.name, c.cap), c.expected) << c.body;
  }
}

// A PIN is short enough to live inside a string object; moving such a string would copy it and
// leave the copy behind. Field values always own a buffer, which a move hands over unchanged.
TEST(FormField, ValueOwnsItsBufferSoAMoveLeavesNoCopy) {
  for (const char* body : {"pin=123456", "mgmt=0a%0A", "account=bob&pin=12345678", "pin="}) {
    // The first byte of the body picks the field name: 'm' means "mgmt", and the other bodies are
    // searched for "pin", including the one that starts with "account".
    std::optional<std::string> value = form_field(body, body[0] == 'm' ? "mgmt" : "pin", 80);
    ASSERT_TRUE(value.has_value()) << body;
    EXPECT_GE(value->capacity(), kSecretMinCapacity) << body;
    const char* buffer = value->data();
    const std::string moved = std::move(*value);
    // An equal address proves that the move handed over the heap buffer. Characters stored inside
    // the string object would have a new address after the move.
    EXPECT_EQ(moved.data(), buffer) << body;
  }
  const std::string lossy = utf8_lossy_secret("\xFF\xFE");
  EXPECT_EQ(lossy, "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_GE(lossy.capacity(), kSecretMinCapacity);
}

// "%C3%A9" n times: n characters, 2n bytes.
std::string accents(std::size_t n) {
  std::string encoded;
  for (std::size_t i = 0; i < n; ++i) encoded += "%C3%A9";
  return encoded;
}

// The text that accents(n) must decode to. For n = 150 that is 900 encoded bytes, 300 decoded
// bytes and 150 characters.
std::string accents_decoded(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += "\xC3\xA9";
  return text;
}

TEST(FormText, AValueOverItsLimitInCharactersIsRefusedNeverCut) {
  struct Case {
    std::string body;
    std::string name;
    std::size_t limit;
    std::optional<std::string> value;  // none: refused
  };
  // The rows sit on both sides of each limit. 150 accented letters are 300 bytes, yet they pass a
  // limit of 257, while 258 of them fail. Two four-byte characters fit a limit of 2, and so do two
  // bad bytes, since each one is counted as the replacement character it turns into.
  const Case cases[] = {
      {"pass=" + accents(150), "pass", 257, accents_decoded(150)},
      {"pass=" + accents(257), "pass", 257, accents_decoded(257)},
      {"pass=" + accents(258), "pass", 257, std::nullopt},
      {"label=" + accents(31), "label", 61, accents_decoded(31)},
      {"label=" + accents(40), "label", 61, accents_decoded(40)},
      {"label=" + accents(61), "label", 61, accents_decoded(61)},
      {"label=" + accents(62), "label", 61, std::nullopt},
      {"label=%F0%9F%94%91%F0%9F%94%91", "label", 2, "\xF0\x9F\x94\x91\xF0\x9F\x94\x91"},
      {"label=%F0%9F%94%91%F0%9F%94%91x", "label", 2, std::nullopt},
      {"label=%ff%fe", "label", 2, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"label=%ff%fex", "label", 2, std::nullopt},
      {"dir=" + std::string(401, 'd'), "dir", 400, std::nullopt},
  };
  for (const Case& c : cases) {
    // The longest body here is over 1500 bytes, so only its start goes into the trace.
    SCOPED_TRACE(c.body.substr(0, 40));
    const auto text = form_text(c.body, c.name, c.limit);
    const auto secret = form_secret(c.body, c.name, c.limit);
    if (c.value) {
      ASSERT_TRUE(text.ok()) << text.error();
      ASSERT_TRUE(secret.ok()) << secret.error();
      // The first star opens the result and the second opens the optional inside it. A missing
      // field would also be ok, but with nothing in the optional.
      EXPECT_EQ(**text, *c.value);
      EXPECT_EQ((*secret)->view(), *c.value);
    } else {
      ASSERT_FALSE(text.ok());
      ASSERT_FALSE(secret.ok());
      // The message is the same for text and secret. It names the field and the limit but does not
      // repeat the value.
      const std::string message = "field \"" + c.name + "\" is too long (at most " +
                                  std::to_string(c.limit) + " characters)";
      EXPECT_EQ(text.error(), message);
      EXPECT_EQ(secret.error(), message);
    }
  }
}

TEST(FormText, AMissingFieldIsNoneAndAnEmptyOneIsEmpty) {
  const auto missing = form_secret("a=1", "pass", 8);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  const auto empty = form_text("label=&a=1", "label", 8);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(**empty, "");
  const auto decoded = form_text("label=a%2Bb+c&label=x", "label", 8);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(**decoded, "a+b c");
}

TEST(QueryAccount, KeepsOnlyAccountNameCharacters) {
  // Characters outside the account alphabet are dropped, not refused: "b0b6789" gives "bb".
  // Nothing is percent-decoded, so "bob%31" loses only the percent sign and gives "bob31", not
  // "bob1". A '?' ends the value but does not begin a new field. At most 13 characters are kept.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"account=Alice.x", "lice.x"},
      {"account=abcdefghijklmnopq", "abcdefghijklm"},
      {"account=bob%31", "bob31"},
      {"x=1", std::nullopt},
      {"x=1&account=bob&account=eve", "bob"},
      {"account", ""},
      {"account=bob?account=eve", "bob"},
      {"a=1?account=eve", std::nullopt},
      {"account=b0b6789", "bb"},
  };
  for (const auto& [query, expected] : cases) {
    EXPECT_EQ(query_account(query), expected) << query;
  }
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubsequence) {
  EXPECT_EQ(utf8_lossy("plain"), "plain");
  EXPECT_EQ(utf8_lossy("\xE2\x82\xAC"), "\xE2\x82\xAC");
  // The literal is split because a hex escape takes every hex digit that follows it, and 'b' is
  // one.
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("\xE2\x82x"), "\xEF\xBF\xBDx");
  // ED may not be followed by A0, as that would encode a surrogate, so each of the three bytes is
  // replaced on its own. E2 82 above is a valid start that breaks off, so it gives one replacement
  // for both bytes.
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("\xF0\x9F\x94\x91"), "\xF0\x9F\x94\x91");
}

}  // namespace
}  // namespace fv
