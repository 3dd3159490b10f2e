#include "src/apivault/key_detector.h"

#include <string.h>  // memmem

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <utility>

#include "src/base/utf8.h"

namespace fv {
namespace {

enum class KeyCharset : std::uint8_t {
  LettersDigits,
  LettersDigitsDashUnderscore,
  LettersDigitsUnderscore,
  CapitalsDigits,
};
using enum KeyCharset;

struct ProviderPattern {
  std::string_view provider;
  std::string_view prefix;
  std::uint64_t min_len;
  std::uint64_t max_len;  // 0: no upper limit
  KeyCharset charset;
};

// Tried in this order at each position.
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

constexpr bool is_letter_or_digit(unsigned char b) {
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

constexpr std::size_t kRowCount = std::size(kPatterns);

constexpr bool identifier(unsigned char b) {
  return is_letter_or_digit(b) || b == '_' || b == '-';
}

// A find can only begin where a row's first two bytes stand, at a line start or after a byte
// that is no identifier byte. The scan looks for such positions first, many bytes at a time,
// and tries only the rows that begin with the bytes found there, keeping their table order.
struct BytePair {
  unsigned char first = 0;
  unsigned char second = 0;
};

struct StartTable {
  // The rows that begin with each byte, in table order.
  std::array<std::array<std::uint8_t, kRowCount>, 256> rows{};
  std::array<std::uint8_t, 256> count{};
  // The distinct first two bytes of the prefixes.
  std::array<BytePair, kRowCount> pairs{};
  std::size_t pair_count = 0;
};

constexpr StartTable make_start_table() {
  StartTable table;
  for (std::size_t r = 0; r < kRowCount; ++r) {
    const auto first = static_cast<unsigned char>(kPatterns[r].prefix[0]);
    const auto second = static_cast<unsigned char>(kPatterns[r].prefix[1]);
    table.rows[first][table.count[first]++] = static_cast<std::uint8_t>(r);
    bool known = false;
    for (std::size_t i = 0; i < table.pair_count; ++i) {
      known = known || (table.pairs[i].first == first && table.pairs[i].second == second);
    }
    if (!known) table.pairs[table.pair_count++] = {first, second};
  }
  return table;
}

constexpr StartTable kStarts = make_start_table();

// Sixteen bytes at a time, in the compiler's portable vector type (SSE2 or NEON underneath).
using Block = unsigned char __attribute__((vector_size(16)));
constexpr std::size_t kBlockBytes = sizeof(Block);

Block load_block(const unsigned char* at) {
  Block block;
  std::memcpy(&block, at, sizeof block);
  return block;
}

// All ones in each lane whose byte is an identifier byte.
Block identifier_lanes(Block b) {
  const Block lower = b | 0x20;
  return reinterpret_cast<Block>((lower - 'a') < 26) | reinterpret_cast<Block>((b - '0') < 10) |
         reinterpret_cast<Block>(b == '_') | reinterpret_cast<Block>(b == '-');
}

template <std::size_t... I>
Block pair_lanes(Block here, Block next, std::index_sequence<I...>) {
  return ((reinterpret_cast<Block>(here == kStarts.pairs[I].first) &
           reinterpret_cast<Block>(next == kStarts.pairs[I].second)) |
          ...);
}

// All ones in lane i when a find may begin at at[i]: a prefix's first two bytes stand there and
// at[i - 1] is no identifier byte. Reads at[-1] to at[16].
Block candidate_lanes(const unsigned char* at) {
  const Block pairs = pair_lanes(load_block(at), load_block(at + 1),
                                 std::make_index_sequence<kStarts.pair_count>());
  return pairs & ~identifier_lanes(load_block(at - 1));
}

bool any_lane(Block block) {
  std::uint64_t halves[2];
  std::memcpy(halves, &block, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

std::uint64_t count_line_feeds(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::uint64_t count = 0;
  std::size_t pos = 0;
  // Each lane counts down by one per line feed, summed before it can wrap.
  while (text.size() - pos >= kBlockBytes) {
    Block lanes{};
    for (int round = 0; round < 255 && text.size() - pos >= kBlockBytes; ++round) {
      lanes -= reinterpret_cast<Block>(load_block(bytes + pos) == '\n');
      pos += kBlockBytes;
    }
    for (std::size_t i = 0; i < kBlockBytes; ++i) count += lanes[i];
  }
  for (; pos < text.size(); ++pos) count += bytes[pos] == '\n' ? 1 : 0;
  return count;
}

bool starts_pair(unsigned char first, unsigned char second) {
  for (std::size_t i = 0; i < kStarts.pair_count; ++i) {
    if (kStarts.pairs[i].first == first && kStarts.pairs[i].second == second) return true;
  }
  return false;
}

bool candidate_at(const unsigned char* bytes, std::size_t size, std::size_t pos) {
  return pos + 1 < size && (pos == 0 || !identifier(bytes[pos - 1])) &&
         starts_pair(bytes[pos], bytes[pos + 1]);
}

// The first position at or after `pos` where a find may begin, or `size`.
std::size_t next_candidate(const unsigned char* bytes, std::size_t size, std::size_t pos) {
  if (pos == 0) {
    if (candidate_at(bytes, size, 0)) return 0;
    pos = 1;
  }
  while (pos + kBlockBytes + 1 <= size) {
    const Block lanes = candidate_lanes(bytes + pos);
    if (any_lane(lanes)) {
      for (std::size_t i = 0; i < kBlockBytes; ++i) {
        if (lanes[i] != 0) return pos + i;
      }
    }
    pos += kBlockBytes;
  }
  for (; pos < size; ++pos) {
    if (candidate_at(bytes, size, pos)) return pos;
  }
  return size;
}

// The body length when the row matches at `pos`, else 0 (every row needs a non-empty body).
// The byte before `pos` has been checked. A line feed or carriage return ends the body and is
// no identifier byte, so `text` may hold several lines.
std::size_t match_row(std::string_view text, std::size_t pos, const ProviderPattern& row) {
  if (text.size() - pos < row.prefix.size()) return 0;
  for (std::size_t i = 0; i < row.prefix.size(); ++i) {
    if (text[pos + i] != row.prefix[i]) return 0;
  }
  const std::size_t body_start = pos + row.prefix.size();
  std::size_t end = body_start;
  while (end < text.size() && in_charset(static_cast<unsigned char>(text[end]), row.charset)) {
    ++end;
  }
  const std::size_t body = end - body_start;
  if (body < row.min_len || (row.max_len != 0 && body > row.max_len)) return 0;
  if (end < text.size() && identifier(static_cast<unsigned char>(text[end]))) return 0;
  return body;
}

// The first row, in table order, that matches at `pos`: its index and body length.
std::pair<std::size_t, std::size_t> match_at(std::string_view text, std::size_t pos) {
  const auto first = static_cast<unsigned char>(text[pos]);
  for (std::size_t i = 0; i < kStarts.count[first]; ++i) {
    const std::size_t r = kStarts.rows[first][i];
    const std::size_t body = match_row(text, pos, kPatterns[r]);
    if (body != 0) return {r, body};
  }
  return {0, 0};
}

// Finds in `text`, which holds no PEM line; its first line is numbered `first_line`.
void scan_lines(std::string_view text, std::uint64_t first_line, std::vector<KeyFinding>& finds) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::uint64_t line = first_line;
  std::size_t counted = 0;  // the line feeds before this offset are counted in `line`
  std::size_t pos = 0;
  while ((pos = next_candidate(bytes, size, pos)) < size) {
    const auto [row_index, body] = match_at(text, pos);
    if (body == 0) {
      ++pos;
      continue;
    }
    const ProviderPattern& row = kPatterns[row_index];
    line += count_line_feeds(text.substr(counted, pos - counted));
    counted = pos;
    const std::size_t body_start = pos + row.prefix.size();
    std::string preview;
    preview.reserve(row.prefix.size() + kEllipsis.size() + 4);
    preview.append(row.prefix).append(kEllipsis);
    if (body >= kTailShownFrom) preview.append(text.substr(body_start + body - 4, 4));
    finds.push_back({std::move(preview), std::string(row.provider), line});
    pos = body_start + body;
  }
}

}  // namespace

std::vector<KeyFinding> find_key_like_text(std::string_view text) {
  std::vector<KeyFinding> finds;
  // Only a line holding the ending of a private-key begin line can be a PEM line; the runs of
  // lines between such lines are scanned in one pass each, line feeds and all.
  std::size_t region = 0;  // the first byte not yet scanned, at a line start
  std::uint64_t region_line = 1;
  std::size_t search = 0;
  while (search < text.size()) {
    const void* hit = ::memmem(text.data() + search, text.size() - search, kPrivateKeyEnding.data(),
                               kPrivateKeyEnding.size());
    if (hit == nullptr) break;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
    const std::size_t before = text.rfind('\n', at);
    const std::size_t line_start =
        before == std::string_view::npos || before < region ? region : before + 1;
    const std::size_t line_end = std::min(text.find('\n', at), text.size());
    // Neither marker holds a carriage return, so the line's own one may stay.
    if (text.substr(line_start, line_end - line_start).find(kPemOpening) !=
        std::string_view::npos) {
      const std::string_view lines = text.substr(region, line_start - region);
      scan_lines(lines, region_line, finds);
      region_line += count_line_feeds(lines);
      finds.push_back({std::string(kPemPreview), std::string(kPemProvider), region_line});
      region = std::min(line_end + 1, text.size());
      ++region_line;
    }
    search = line_end + 1;
  }
  scan_lines(text.substr(region), region_line, finds);
  return finds;
}

bool name_looks_like_key(std::string_view name) {
  if (!find_key_like_text(name).empty()) return true;
  for (std::string_view word : split_on_white_space(name, ' ')) {
    if (word.size() >= kKeyLikeWordBytes) return true;
  }
  return false;
}

}  // namespace fv
