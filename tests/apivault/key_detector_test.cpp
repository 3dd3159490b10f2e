#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/apivault/key_detector.h"
#include "tests/support/key_rows.h"

namespace fv {
namespace {

using test::is_identifier_byte;
using test::KeyBody;
using test::KeyRow;
using test::kKeyRows;

std::string body(std::size_t n, char c = 'a') {
  return std::string(n, c);
}

// Body texts that end in "WXYZ" so the preview's tail is visible.
std::string tailed(std::size_t n, char fill = 'a') {
  return std::string(n - 4, fill) + "WXYZ";
}

struct RowCase {
  std::string prefix;
  std::string provider;
  std::size_t min_len, max_len;  // 0: none
  char inside;                   // a body byte of the row's charset
  char outside;                  // a byte that ends the row's run but is an identifier byte, or 0
};

// The detector as first written: every row tried at every byte of every line. The fast path
// must give exactly its finds.
namespace reference {

bool in_body(unsigned char b, KeyBody body) {
  const bool letter_or_digit =
      (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9');
  switch (body) {
    case KeyBody::LettersDigits:
      return letter_or_digit;
    case KeyBody::LettersDigitsDashUnderscore:
      return letter_or_digit || b == '-' || b == '_';
    case KeyBody::LettersDigitsUnderscore:
      return letter_or_digit || b == '_';
    case KeyBody::CapitalsDigits:
      return (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9');
  }
  return false;
}

std::size_t match_row(std::string_view line, std::size_t pos, const KeyRow& row) {
  if (line.substr(pos, row.prefix.size()) != row.prefix) return 0;
  if (pos > 0 && is_identifier_byte(static_cast<unsigned char>(line[pos - 1]))) return 0;
  const std::size_t body_start = pos + row.prefix.size();
  std::size_t end = body_start;
  while (end < line.size() && in_body(static_cast<unsigned char>(line[end]), row.body)) {
    ++end;
  }
  const std::size_t body = end - body_start;
  if (body < row.min_len || (row.max_len != 0 && body > row.max_len)) return 0;
  if (end < line.size() && is_identifier_byte(static_cast<unsigned char>(line[end]))) return 0;
  return body;
}

void scan_line(std::string_view line, std::uint64_t number, std::vector<KeyFinding>& finds) {
  if (line.find("-----BEGIN ") != std::string_view::npos &&
      line.find("PRIVATE KEY-----") != std::string_view::npos) {
    finds.push_back({"-----BEGIN … PRIVATE KEY-----", std::string(kPemProvider), number});
    return;
  }
  std::size_t pos = 0;
  while (pos < line.size()) {
    std::size_t next = pos + 1;
    for (const KeyRow& row : kKeyRows) {
      const std::size_t body = match_row(line, pos, row);
      if (body == 0) continue;
      std::string preview = std::string(row.prefix) + "…";
      const std::size_t body_start = pos + row.prefix.size();
      if (body >= 16) preview += line.substr(body_start + body - 4, 4);
      finds.push_back({std::move(preview), std::string(row.provider), number});
      next = body_start + body;
      break;
    }
    pos = next;
  }
}

std::vector<KeyFinding> find_key_like_text(std::string_view text) {
  std::vector<KeyFinding> finds;
  std::uint64_t number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    scan_line(line, ++number, finds);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return finds;
}

}  // namespace reference

// Runs both over a buffer of exactly the text's size, so a read past its end is caught.
void expect_same_finds(const std::string& text) {
  const std::vector<char> exact(text.begin(), text.end());
  const std::string_view view(exact.data(), exact.size());
  const auto fast = find_key_like_text(view);
  const auto slow = reference::find_key_like_text(view);
  ASSERT_EQ(fast.size(), slow.size()) << testing::PrintToString(text);
  for (std::size_t i = 0; i < fast.size(); ++i) {
    EXPECT_EQ(fast[i].preview, slow[i].preview) << i << " in " << testing::PrintToString(text);
    EXPECT_EQ(fast[i].provider, slow[i].provider) << i << " in " << testing::PrintToString(text);
    EXPECT_EQ(fast[i].line, slow[i].line) << i << " in " << testing::PrintToString(text);
  }
}

// A body of `n` bytes drawn from characters every row's charset holds, ending in "WXYZ" when
// long enough to show a tail.
std::string plain_body(std::size_t n) {
  std::string text(n, 'Q');
  for (std::size_t i = 0; i < n; ++i) text[i] = "Q7ZK"[i % 4];
  return text;
}

// Every documented row is found with its provider, and only by its own row: the preview shows
// the whole prefix. Prefixes that are not documented find nothing.
TEST(KeyDetector, EveryDocumentedPrefixAndNoOther) {
  for (const KeyRow& row : kKeyRows) {
    SCOPED_TRACE(std::string(row.prefix));
    const std::size_t longest = row.max_len != 0 ? row.max_len : row.min_len + 8;
    const auto found = find_key_like_text(std::string(row.prefix) + plain_body(longest));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].provider, row.provider);
    EXPECT_EQ(found[0].preview.substr(0, row.prefix.size() + 3), std::string(row.prefix) + "…");
  }
  for (const char* prefix : {"sk_test_", "rk_test_", "ghx_", "github_", "AKIB", "AIzb", "xoxc-",
                             "hf-", "sk-ant_", "pk_live_"}) {
    EXPECT_TRUE(find_key_like_text(prefix + plain_body(40)).empty()) << prefix;
  }
}

TEST(KeyDetector, EveryRowFindsItsShapeAndRefusesTheBoundaries) {
  const RowCase rows[] = {
      {"sk-ant-", "Anthropic", 32, 0, '-', 0},
      {"sk-proj-", "OpenAI", 32, 0, '_', 0},
      {"sk-svcacct-", "OpenAI", 32, 0, 'Q', 0},
      {"sk-admin-", "OpenAI", 32, 0, '9', 0},
      {"sk-", "OpenAI", 40, 64, 'b', '_'},
      {"github_pat_", "GitHub", 22, 0, '_', '-'},
      {"ghp_", "GitHub", 36, 36, 'x', '_'},
      {"gho_", "GitHub", 36, 36, 'x', '-'},
      {"ghu_", "GitHub", 36, 36, 'x', '_'},
      {"ghs_", "GitHub", 36, 36, 'x', '_'},
      {"ghr_", "GitHub", 36, 36, 'x', '_'},
      {"sk_live_", "Stripe (live)", 20, 0, 'x', '_'},
      {"rk_live_", "Stripe (live)", 20, 0, 'x', '-'},
      {"AKIA", "AWS", 16, 16, 'Q', 'q'},
      {"ASIA", "AWS", 16, 16, '7', 'q'},
      {"AIza", "Google", 35, 35, '-', 0},
      {"xoxb-", "Slack", 10, 0, '-', 0},
      {"xoxp-", "Slack", 10, 0, '_', 0},
      {"xoxa-", "Slack", 10, 0, 'x', 0},
      {"xoxr-", "Slack", 10, 0, 'x', 0},
      {"xoxs-", "Slack", 10, 0, 'x', 0},
      {"hf_", "Hugging Face", 34, 34, 'x', '_'},
  };
  for (const RowCase& row : rows) {
    SCOPED_TRACE(row.prefix);
    const char fill = row.prefix == "AKIA" || row.prefix == "ASIA" ? 'Q' : row.inside;
    const std::string shortest = row.prefix + std::string(row.min_len, fill);
    const auto found = find_key_like_text(shortest);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].provider, row.provider);
    EXPECT_EQ(found[0].line, 1u);
    EXPECT_EQ(found[0].preview, row.prefix + "…" + (row.min_len >= 16 ? std::string(4, fill) : ""));
    // One body byte too few.
    EXPECT_TRUE(find_key_like_text(row.prefix + std::string(row.min_len - 1, fill)).empty());
    if (row.max_len != 0) {
      EXPECT_EQ(find_key_like_text(row.prefix + std::string(row.max_len, fill)).size(), 1u);
      // A longer run fails the row and is never shortened.
      EXPECT_TRUE(find_key_like_text(row.prefix + std::string(row.max_len + 1, fill)).empty());
    }
    // Identifier bytes right before the prefix hide it; other bytes do not.
    for (char before : std::string("aZ7_-")) {
      EXPECT_TRUE(find_key_like_text(std::string(1, before) + shortest).empty()) << before;
    }
    for (std::string before : {" ", "=", "\"", "'", ":", "\xc3\xa9"}) {
      EXPECT_EQ(find_key_like_text("x" + before + shortest).size(), 1u) << before;
    }
    // After the body: the end, or a byte that is no identifier byte.
    for (std::string after : {" ", "\"", ".", ",", "\xc3\xa9"}) {
      EXPECT_EQ(find_key_like_text(shortest + after + "tail").size(), 1u) << after;
    }
    if (row.outside != 0) {
      EXPECT_TRUE(find_key_like_text(shortest + row.outside).empty()) << row.outside;
    }
  }
}

TEST(KeyDetector, SpecificShapesFromTheProvidersForms) {
  struct Case {
    std::string text;
    std::vector<std::string> providers;
  };
  const Case cases[] = {
      // The plain form never takes the project, service-account, admin or Anthropic forms.
      {"sk-proj-" + body(20), {}},
      {"sk-ant-api03-" + body(40), {"Anthropic"}},
      {"sk-" + body(40) + "-x", {}},
      {"sk-" + body(39), {}},
      {"sk-" + body(64), {"OpenAI"}},
      {"sk-" + body(65), {}},
      {"ghp_" + body(37), {}},
      {"AKIA" + body(16, 'Q') + "a", {}},
      {"AKIA" + body(16, 'Q') + "\"", {"AWS"}},
      {"aws_key=AKIA" + body(16, '2'), {"AWS"}},
      {"AKIA" + body(15, 'Q') + "q", {}},
      {"github_pat_" + body(30) + "-", {}},
      {"sk_test_" + body(30), {}},
      {"xoxb-" + body(9), {}},
      {"two: ghp_" + body(36) + " hf_" + body(34), {"GitHub", "Hugging Face"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const KeyFinding& finding : find_key_like_text(c.text)) got.push_back(finding.provider);
    EXPECT_EQ(got, c.providers) << c.text;
  }
}

TEST(KeyDetector, PreviewShowsTheTailOnlyForBodiesOf16OrMore) {
  EXPECT_EQ(find_key_like_text("xoxb-" + body(12))[0].preview, "xoxb-…");
  EXPECT_EQ(find_key_like_text("xoxb-" + tailed(16))[0].preview, "xoxb-…WXYZ");
  EXPECT_EQ(find_key_like_text("AKIA" + std::string(12, 'Q') + "WXYZ")[0].preview, "AKIA…WXYZ");
  EXPECT_EQ(find_key_like_text("sk-ant-" + tailed(40))[0].preview, "sk-ant-…WXYZ");
}

TEST(KeyDetector, PemPrivateKeyLinesGiveOneFindAndHideEverythingElseOnTheLine) {
  for (std::string type : {"RSA ", "EC ", "ENCRYPTED ", "", "OPENSSH "}) {
    const auto found = find_key_like_text("-----BEGIN " + type + "PRIVATE KEY-----");
    ASSERT_EQ(found.size(), 1u) << type;
    EXPECT_EQ(found[0].provider, "Private key (PEM)");
    EXPECT_EQ(found[0].preview, "-----BEGIN … PRIVATE KEY-----");
    EXPECT_EQ(found[0].preview.size(), 31u);
  }
  EXPECT_TRUE(find_key_like_text("-----BEGIN PUBLIC KEY-----").empty());
  EXPECT_TRUE(find_key_like_text("-----BEGIN CERTIFICATE-----").empty());
  const auto same_line = find_key_like_text("ghp_" + body(36) + " PRIVATE KEY----- x -----BEGIN ");
  ASSERT_EQ(same_line.size(), 1u);
  EXPECT_EQ(same_line[0].provider, "Private key (PEM)");
}

TEST(KeyDetector, LinesAreNumberedAtLineFeedsWithCrLfLikeLf) {
  const std::string key = "hf_" + body(34);
  const std::string lf = "first\n" + key + "\n\nthird " + key + " " + key + "\nlast " + key;
  const std::string crlf =
      "first\r\n" + key + "\r\n\r\nthird " + key + " " + key + "\r\nlast " + key;
  for (const std::string& text : {lf, crlf}) {
    const auto found = find_key_like_text(text);
    ASSERT_EQ(found.size(), 4u);
    EXPECT_EQ(found[0].line, 2u);
    EXPECT_EQ(found[1].line, 4u);
    EXPECT_EQ(found[2].line, 4u);
    EXPECT_EQ(found[3].line, 5u);
  }
  // A lone carriage return does not end a line, and counts as no identifier byte.
  const auto lone = find_key_like_text("a\r" + key + "\n" + key);
  ASSERT_EQ(lone.size(), 2u);
  EXPECT_EQ(lone[0].line, 1u);
  EXPECT_EQ(lone[1].line, 2u);
  EXPECT_TRUE(find_key_like_text("").empty());
  EXPECT_TRUE(find_key_like_text("\n\n").empty());
}

TEST(KeyDetector, FastPathGivesTheReferenceFindsAtEveryCutNearTheEnd) {
  // Every row's key, cut at every length, after each kind of lead and before each kind of end:
  // the buffer ends inside the prefix, inside the body, right after it and past it.
  const std::string leads[] = {
      "", " ", "a", "-", "\n", "\r\n", "x=\"", "\xc3\xa9", "PRIVATE KEY-----"};
  const std::string ends[] = {"", " ", "q", "_", "-", "\r", "\n", "\"", "\xc3"};
  for (const KeyRow& row : kKeyRows) {
    SCOPED_TRACE(std::string(row.prefix));
    const std::size_t longest = (row.max_len != 0 ? row.max_len : row.min_len) + 2;
    const std::string key = std::string(row.prefix) + plain_body(longest);
    for (const std::string& lead : leads) {
      for (std::size_t cut = 0; cut <= key.size(); ++cut) {
        for (const std::string& end : ends) {
          expect_same_finds(lead + key.substr(0, cut) + end);
        }
      }
    }
  }
}

TEST(KeyDetector, FastPathGivesTheReferenceFindsOnAdversarialText) {
  const std::string cases[] = {
      // Overlapping and repeated prefixes.
      "sk-sk-ant-" + plain_body(40),
      "sk-ant-sk-proj-" + plain_body(40),
      " sk-" + plain_body(40) + " sk-proj-" + plain_body(32) + " sk-svcacct-" + plain_body(33),
      "ghp_ghp_" + plain_body(36),
      "ghp_" + plain_body(36) + " ghp_" + plain_body(36) + "\nghp_" + plain_body(36),
      "AKIAKIA" + plain_body(16),
      "AKIA" + plain_body(16) + "ASIA" + plain_body(16),
      "AIzaAIza" + plain_body(35),
      "xoxb-xoxp-" + plain_body(10),
      "hf_hf_" + plain_body(34),
      "github_pat_github_pat_" + plain_body(22),
      "sk_live_rk_live_" + plain_body(20),
      " sk_live_" + plain_body(20) + " rk_live_" + plain_body(20),
      // Boundary bytes on both sides, line ends of every kind.
      "=ghp_" + plain_body(36) + ",hf_" + plain_body(34) + ".",
      "\rghp_" + plain_body(36) + "\r\rhf_" + plain_body(34) + "\r\n",
      "\n\n\nxoxs-" + plain_body(12) + "\r\n\r\nxoxr-" + plain_body(20),
      "\xff"
      "AKIA" +
          plain_body(16) + "\x80",
      std::string("\0", 1) + "hf_" + plain_body(34) + std::string("\0", 1),
      // PEM lines, and their parts on different lines.
      "ghp_" + plain_body(36) + " -----BEGIN RSA PRIVATE KEY-----\nghp_" + plain_body(36),
      "-----BEGIN \nPRIVATE KEY----- ghp_" + plain_body(36),
      "PRIVATE KEY-----\r\n-----BEGIN ghp_" + plain_body(36),
      "PRIVATE KEY----- x -----BEGIN \r",
      "-----BEGIN PUBLIC KEY-----\nhf_" + plain_body(34),
  };
  for (const std::string& text : cases) expect_same_finds(text);
}

TEST(KeyDetector, FastPathGivesTheReferenceFindsOnRandomText) {
  // Text built from pieces the rows care about: every prefix, bodies of lengths around each
  // bound, bytes that end or continue a run, line ends and the PEM markers.
  std::vector<std::string> pieces;
  for (const KeyRow& row : kKeyRows) {
    pieces.emplace_back(row.prefix);
    pieces.emplace_back(row.prefix.substr(0, row.prefix.size() - 1));
    for (std::uint64_t n : {row.min_len - 1, row.min_len, row.min_len + 1}) {
      pieces.push_back(plain_body(n));
    }
    if (row.max_len != 0) pieces.push_back(plain_body(row.max_len + 1));
  }
  for (const char* piece :
       {" ", "\n", "\r\n", "\r", "-",        "_",    "a",           "q",
        "Z", "9",  "=",    "\"", "\xc3\xa9", "\x80", "-----BEGIN ", "PRIVATE KEY-----",
        "s", "x",  "g",    "h",  "r",        "A",    "k",           "\t"}) {
    pieces.emplace_back(piece);
  }
  std::mt19937 random(20240611);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> count(1, 40);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (int n = count(random); n > 0; --n) text += pieces[pick(random)];
    expect_same_finds(text);
    if (testing::Test::HasFailure()) return;
  }
  // Random bytes of every value.
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 2000; ++round) {
    std::string text(static_cast<std::size_t>(count(random)) * 8, ' ');
    for (char& c : text) c = static_cast<char>(byte(random));
    expect_same_finds(text);
  }
}

// Exactly the ASCII letters, digits, '_' and '-' hide a key they touch, before it or after it.
TEST(KeyDetector, IdentifierBytesOnEitherSideHideAKey) {
  const std::string key = "hf_" + plain_body(34);
  for (int b = 0; b < 256; ++b) {
    const std::string byte(1, static_cast<char>(b));
    const bool identifier = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
                            (b >= '0' && b <= '9') || b == '_' || b == '-';
    EXPECT_EQ(find_key_like_text(byte + key).size(), identifier ? 0u : 1u) << "before: " << b;
    EXPECT_EQ(find_key_like_text(key + byte).size(), identifier ? 0u : 1u) << "after: " << b;
  }
}

}  // namespace
}  // namespace fv
