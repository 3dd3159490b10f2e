#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/apivault/key_detector.h"

namespace fv {
namespace {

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

TEST(KeyDetector, TableHasTheProvidersDocumentedPrefixesInOrder) {
  const std::vector<std::string_view> prefixes = {
      "sk-ant-", "sk-proj-", "sk-svcacct-", "sk-admin-", "sk-",      "github_pat_", "ghp_", "gho_",
      "ghu_",    "ghs_",     "ghr_",        "sk_live_",  "rk_live_", "AKIA",        "ASIA", "AIza",
      "xoxb-",   "xoxp-",    "xoxa-",       "xoxr-",     "xoxs-",    "hf_"};
  const auto rows = provider_patterns();
  ASSERT_EQ(rows.size(), prefixes.size());
  const std::size_t lengths[] = {7, 8, 11, 9, 3, 11, 4, 4, 4, 4, 4,
                                 8, 8, 4,  4, 4, 5,  5, 5, 5, 5, 3};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].prefix, prefixes[i]) << i;
    EXPECT_EQ(rows[i].prefix.size(), lengths[i]) << i;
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

TEST(KeyDetector, IdentifierBytes) {
  for (int b = 0; b < 256; ++b) {
    const bool expected = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
                          (b >= '0' && b <= '9') || b == '_' || b == '-';
    EXPECT_EQ(is_identifier_byte(static_cast<unsigned char>(b)), expected) << b;
  }
}

}  // namespace
}  // namespace fv
