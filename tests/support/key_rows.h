// The key detector's rows as the providers document them, in the order they are tried. The tests
// and benches keep their own copy, so the detector is checked against it and not against itself.
#pragma once

#include <cstdint>
#include <string_view>

namespace fv::test {

enum class KeyBody : std::uint8_t {
  LettersDigits,
  LettersDigitsDashUnderscore,
  LettersDigitsUnderscore,
  CapitalsDigits,
};

struct KeyRow {
  std::string_view provider;
  std::string_view prefix;
  std::uint64_t min_len;
  std::uint64_t max_len;  // 0: no upper limit
  KeyBody body;
};

inline constexpr KeyRow kKeyRows[] = {
    {"Anthropic", "sk-ant-", 32, 0, KeyBody::LettersDigitsDashUnderscore},
    {"OpenAI", "sk-proj-", 32, 0, KeyBody::LettersDigitsDashUnderscore},
    {"OpenAI", "sk-svcacct-", 32, 0, KeyBody::LettersDigitsDashUnderscore},
    {"OpenAI", "sk-admin-", 32, 0, KeyBody::LettersDigitsDashUnderscore},
    {"OpenAI", "sk-", 40, 64, KeyBody::LettersDigits},
    {"GitHub", "github_pat_", 22, 0, KeyBody::LettersDigitsUnderscore},
    {"GitHub", "ghp_", 36, 36, KeyBody::LettersDigits},
    {"GitHub", "gho_", 36, 36, KeyBody::LettersDigits},
    {"GitHub", "ghu_", 36, 36, KeyBody::LettersDigits},
    {"GitHub", "ghs_", 36, 36, KeyBody::LettersDigits},
    {"GitHub", "ghr_", 36, 36, KeyBody::LettersDigits},
    {"Stripe (live)", "sk_live_", 20, 0, KeyBody::LettersDigits},
    {"Stripe (live)", "rk_live_", 20, 0, KeyBody::LettersDigits},
    {"AWS", "AKIA", 16, 16, KeyBody::CapitalsDigits},
    {"AWS", "ASIA", 16, 16, KeyBody::CapitalsDigits},
    {"Google", "AIza", 35, 35, KeyBody::LettersDigitsDashUnderscore},
    {"Slack", "xoxb-", 10, 0, KeyBody::LettersDigitsDashUnderscore},
    {"Slack", "xoxp-", 10, 0, KeyBody::LettersDigitsDashUnderscore},
    {"Slack", "xoxa-", 10, 0, KeyBody::LettersDigitsDashUnderscore},
    {"Slack", "xoxr-", 10, 0, KeyBody::LettersDigitsDashUnderscore},
    {"Slack", "xoxs-", 10, 0, KeyBody::LettersDigitsDashUnderscore},
    {"Hugging Face", "hf_", 34, 34, KeyBody::LettersDigits},
};

// ASCII letters, digits, '_' and '-': a key is found only where no such byte touches it.
constexpr bool is_identifier_byte(unsigned char b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_' ||
         b == '-';
}

}  // namespace fv::test
