/*
 * Writes the vault's entries as a JSON array and reads such an array back, keeping keys and string
 * values in wiped storage while it works. Reading first checks the whole text for valid UTF-8,
 * then makes a single forward pass in which a shared position moves past each token. The first
 * error ends the pass with no entries at all, so helpers need not restore the position when they
 * fail. Members the vault does not use are still checked for correct syntax.
 */
#include "src/apivault/vault_json.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/src/hex.h"
#include "src/base/utf8.h"

namespace fv {
namespace {

// Nesting deeper than this is refused rather than followed, so a hostile file cannot exhaust
// the connection thread's stack.
constexpr int kMaxDepth = 256;

}  // namespace

void append_json_string(SecretString& out, std::string_view text) {
  out.push_back('"');
  for (char c : text) {
    // Where char is signed, UTF-8 bytes above 0x7F are negative and would pass the test for
    // control characters without this cast.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        if (byte < 0x20) {
          out.append("\\u00");
          append_hex_byte(out, byte);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

namespace {

// A strict reader of RFC 8259 JSON that keeps only what the vault needs.
class EntriesReader {
 public:
  // Only a view is kept, so the text must outlive the reader.
  explicit EntriesReader(std::string_view text) : text_(text) {}

  std::optional<std::vector<VaultEntry>> read() {
    std::vector<VaultEntry> entries;
    skip_space();
    if (!take('[')) return std::nullopt;
    skip_space();
    if (!take(']')) {
      for (;;) {
        skip_space();
        VaultEntry entry;
        if (peek() == '{') {
          if (!read_entry(entry)) return std::nullopt;
        } else if (!skip_value(1)) {
          return std::nullopt;
        }
        // An element that is not an object still adds an empty entry, so positions match the
        // array: [1,{"label":"a"}] gives two entries, the first one blank.
        entries.push_back(std::move(entry));
        skip_space();
        if (take(',')) continue;
        if (take(']')) break;
        return std::nullopt;
      }
    }
    skip_space();
    if (pos_ != text_.size()) return std::nullopt;
    return entries;
  }

 private:
  // The NUL returned at the end of the text starts no JSON value, so callers need no separate end
  // check before choosing a case.
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  bool take(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool take_word(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  void skip_space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool read_hex4(std::uint32_t& value) {
    // The position never passes the end of the text, so this subtraction cannot wrap.
    if (text_.size() - pos_ < 4) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_digit_value(text_[pos_++]);
      if (digit < 0) return false;
      value = value << 4 | static_cast<std::uint32_t>(digit);
    }
    return true;
  }

  // The string at pos_ (its opening quote included), decoded into `out`.
  bool read_string(SecretString& out) {
    out.clear();
    if (!take('"')) return false;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (pos_ >= text_.size()) return false;
      switch (text_[pos_++]) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!read_hex4(cp)) return false;
          // A low surrogate is valid only as the second half of a pair, so one met first is
          // refused.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (!take('\\') || !take('u') || !read_hex4(low) || low < 0xDC00 || low > 0xDFFF) {
              return false;
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, static_cast<char32_t>(cp));
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  bool skip_digits() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  // Stops at the first character that cannot continue the number and leaves it to the caller: "01"
  // ends after the 0, and the 1 is then refused where a comma or bracket is due. As the default
  // case of skip_value, it also rejects characters that start no value.
  bool skip_number() {
    take('-');
    if (take('0')) {
      // no further integer digits after a leading zero
    } else if (peek() >= '1' && peek() <= '9') {
      skip_digits();
    } else {
      return false;
    }
    if (take('.') && !skip_digits()) return false;
    if (take('e') || take('E')) {
      if (!take('+')) take('-');
      if (!skip_digits()) return false;
    }
    return true;
  }

  bool skip_value(int depth) {
    if (depth > kMaxDepth) return false;
    skip_space();
    switch (peek()) {
      case '"': {
        // Decoding a string that is then dropped checks its escapes, and the buffer is a
        // SecretString because an ignored member may be sensitive too.
        SecretString ignored;
        return read_string(ignored);
      }
      case '{': {
        ++pos_;
        skip_space();
        if (take('}')) return true;
        for (;;) {
          skip_space();
          SecretString key;
          if (!read_string(key)) return false;
          skip_space();
          if (!take(':') || !skip_value(depth + 1)) return false;
          skip_space();
          if (take(',')) continue;
          return take('}');
        }
      }
      case '[': {
        ++pos_;
        skip_space();
        if (take(']')) return true;
        for (;;) {
          if (!skip_value(depth + 1)) return false;
          skip_space();
          if (take(',')) continue;
          return take(']');
        }
      }
      case 't':
        return take_word("true");
      case 'f':
        return take_word("false");
      case 'n':
        return take_word("null");
      default:
        return skip_number();
    }
  }

  // An object element; a later member of the same name replaces an earlier one.
  bool read_entry(VaultEntry& entry) {
    std::string label;
    std::string provider;
    take('{');
    skip_space();
    if (take('}')) return true;
    for (;;) {
      skip_space();
      SecretString key;
      if (!read_string(key)) return false;
      skip_space();
      if (!take(':')) return false;
      skip_space();
      // This view points into key, which must stay unchanged until the last comparison below.
      const std::string_view name = key.view();
      const bool wanted = name == "label" || name == "provider" || name == "secret";
      if (wanted && peek() == '"') {
        SecretString value;
        if (!read_string(value)) return false;
        // The secret is moved, so it stays in wiped storage, while the label and provider are
        // copied into ordinary strings.
        if (name == "secret") {
          entry.secret = std::move(value);
        } else {
          (name == "label" ? entry.label : entry.provider) = std::string(value.view());
        }
      } else {
        // The entry itself is depth 1, so its member values start at 2. A wanted member that is
        // not a string counts as empty instead of failing, and clears an earlier value:
        // "secret":"a" followed by "secret":null leaves no secret.
        if (!skip_value(2)) return false;
        if (name == "secret") entry.secret.clear();
        if (name == "label") entry.label.clear();
        if (name == "provider") entry.provider.clear();
      }
      skip_space();
      if (take(',')) continue;
      return take('}');
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

// Entries keep their order, and an empty list gives "[]", which the parser reads back as an empty
// list.
SecretString vault_entries_json(const std::vector<VaultEntry>& entries) {
  SecretString out;
  out.push_back('[');
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append("{\"label\":");
    append_json_string(out, entries[i].label);
    out.append(",\"provider\":");
    append_json_string(out, entries[i].provider);
    out.append(",\"secret\":");
    append_json_string(out, entries[i].secret.view());
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

std::optional<std::vector<VaultEntry>> parse_vault_entries_json(std::string_view text) {
  // The reader copies unescaped bytes without inspecting them, so this check is what keeps
  // malformed UTF-8 out of the entries.
  if (!is_valid_utf8(text)) return std::nullopt;
  return EntriesReader(text).read();
}

}  // namespace fv
