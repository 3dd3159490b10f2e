#include "src/apivault/key_detector.h"

namespace fv {
namespace {

using enum KeyCharset;

constexpr ProviderPattern kPatterns[] = {
    {"Anthropic", "sk-ant-", 32, 0, LettersDigitsDashUnderscore},
    {"OpenAI", "sk-proj-", 32, 0, LettersDigitsDashUnderscore},
    {"OpenAI", "sk-svcacct-", 32, 0, LettersDigitsDashUnderscore},
    {"OpenAI", "sk-admin-", 32, 0, LettersDigitsDashUnderscore},
    {"OpenAI", "sk-", 40, 64, LettersDigits},
    {"GitHub", "github_pat_", 22, 0, LettersDigitsUnderscore},
    {"GitHub", "ghp_", 36, 36, LettersDigits},
    {"GitHub", "gho_", 36, 36, LettersDigits},
    {"GitHub", "ghu_", 36, 36, LettersDigits},
    {"GitHub", "ghs_", 36, 36, LettersDigits},
    {"GitHub", "ghr_", 36, 36, LettersDigits},
    {"Stripe (live)", "sk_live_", 20, 0, LettersDigits},
    {"Stripe (live)", "rk_live_", 20, 0, LettersDigits},
    {"AWS", "AKIA", 16, 16, CapitalsDigits},
    {"AWS", "ASIA", 16, 16, CapitalsDigits},
    {"Google", "AIza", 35, 35, LettersDigitsDashUnderscore},
    {"Slack", "xoxb-", 10, 0, LettersDigitsDashUnderscore},
    {"Slack", "xoxp-", 10, 0, LettersDigitsDashUnderscore},
    {"Slack", "xoxa-", 10, 0, LettersDigitsDashUnderscore},
    {"Slack", "xoxr-", 10, 0, LettersDigitsDashUnderscore},
    {"Slack", "xoxs-", 10, 0, LettersDigitsDashUnderscore},
    {"Hugging Face", "hf_", 34, 34, LettersDigits},
};

constexpr std::string_view kPemOpening = "-----BEGIN ";
constexpr std::string_view kPrivateKeyEnding = "PRIVATE KEY-----";
constexpr std::string_view kPemPreview = "-----BEGIN … PRIVATE KEY-----";
constexpr std::string_view kEllipsis = "…";
constexpr std::size_t kTailShownFrom = 16;

bool is_letter_or_digit(unsigned char b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9');
}

bool in_charset(unsigned char b, KeyCharset charset) {
  switch (charset) {
    case LettersDigits:
      return is_letter_or_digit(b);
    case LettersDigitsDashUnderscore:
      return is_letter_or_digit(b) || b == '-' || b == '_';
    case LettersDigitsUnderscore:
      return is_letter_or_digit(b) || b == '_';
    case CapitalsDigits:
      return (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9');
  }
  return false;
}

// The body length when the row matches at `pos`, else 0 (every row needs a non-empty body).
std::size_t match_row(std::string_view line, std::size_t pos, const ProviderPattern& row) {
  if (line.substr(pos, row.prefix.size()) != row.prefix) return 0;
  if (pos > 0 && is_identifier_byte(static_cast<unsigned char>(line[pos - 1]))) return 0;
  const std::size_t body_start = pos + row.prefix.size();
  std::size_t end = body_start;
  while (end < line.size() && in_charset(static_cast<unsigned char>(line[end]), row.charset)) {
    ++end;
  }
  const std::size_t body = end - body_start;
  if (body < row.min_len || (row.max_len != 0 && body > row.max_len)) return 0;
  if (end < line.size() && is_identifier_byte(static_cast<unsigned char>(line[end]))) return 0;
  return body;
}

void scan_line(std::string_view line, std::uint64_t number, std::vector<KeyFinding>& finds) {
  if (line.find(kPemOpening) != std::string_view::npos &&
      line.find(kPrivateKeyEnding) != std::string_view::npos) {
    finds.push_back({std::string(kPemPreview), std::string(kPemProvider), number});
    return;
  }
  std::size_t pos = 0;
  while (pos < line.size()) {
    std::size_t next = pos + 1;
    for (const ProviderPattern& row : kPatterns) {
      const std::size_t body = match_row(line, pos, row);
      if (body == 0) continue;
      std::string preview = std::string(row.prefix) + std::string(kEllipsis);
      const std::size_t body_start = pos + row.prefix.size();
      if (body >= kTailShownFrom) preview += line.substr(body_start + body - 4, 4);
      finds.push_back({std::move(preview), std::string(row.provider), number});
      next = body_start + body;
      break;
    }
    pos = next;
  }
}

}  // namespace

std::span<const ProviderPattern> provider_patterns() {
  return kPatterns;
}

bool is_identifier_byte(unsigned char byte) {
  return is_letter_or_digit(byte) || byte == '_' || byte == '-';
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

}  // namespace fv
