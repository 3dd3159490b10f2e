// The guard files' exact texts, and the parsers that read them back at start-up.
#include "src/guardfiles/file_texts.h"

#include <algorithm>
#include <map>
#include <utility>

#include "src/antelope/account_read.h"
#include "src/antelope/public_key.h"
#include "src/base/utf8.h"
#include "src/guard/rotation_settings.h"

namespace fv {
namespace {

using json = nlohmann::json;

// The members of a JSON object, in file order. Of a file that does not parse, the members that
// were complete before the fault still count; `error` then says what is wrong.
// A member nested too deep to be read stands as a discarded value.
struct JsonMembers {
  // A name repeated in the file is repeated here; both callers let the later member win.
  std::vector<std::pair<std::string, json>> members;
  std::optional<std::string> error;
  std::optional<std::string> cut;  // the name of the member whose value the fault cut off
};

const std::string kTooDeep = "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";

// Members are collected in the parser's callback as each one closes, because a parse that throws
// returns no document. For {"a":1,"b":[2 the member a is already stored when the exception comes,
// and b becomes `cut`.
JsonMembers parse_json_members(const std::string& text) {
  JsonMembers out;
  bool top_is_object = false;
  bool too_deep = false;  // since the current member began
  bool in_member = false;
  std::string key;
  const json::parser_callback_t collect = [&](int depth, json::parse_event_t event, json& parsed) {
    const bool opens =
        event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
    // Nothing nested deeper than the chain reader allows is ever built: copying or freeing such a
    // value recurses once per level. The parser itself does not recurse.
    if (opens && static_cast<std::size_t>(depth) >= kMaxJsonDepth) {
      // Returning false makes the parser skip this container; the flag stays set until the
      // enclosing top-level member closes and is recorded as discarded.
      too_deep = true;
      return false;
    }
    if (depth == 0 && event == json::parse_event_t::object_start) top_is_object = true;
    // The top object's keys, its plain values and the ends of its nested containers are reported
    // at depth 1; what lies inside those containers has a greater depth and is only passed
    // through.
    if (!top_is_object || depth != 1) return true;
    switch (event) {
      case json::parse_event_t::key:
        key = parsed.get<std::string>();
        too_deep = false;
        // Stays set until the value is complete, so a fault straight after the name also counts as
        // cutting the member off.
        in_member = true;
        break;
      case json::parse_event_t::value:
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        in_member = false;
        if (too_deep) {
          out.members.emplace_back(key, json(json::value_t::discarded));
          return false;
        }
        out.members.emplace_back(key, parsed);
        break;
      default:
        break;
    }
    return true;
  };
  try {
    const json doc = json::parse(text, collect, true);
    if (!doc.is_object()) {
      // A document can parse without fault and still be a list or a plain value, which has no
      // members to offer.
      out.members.clear();
      out.error = too_deep ? kTooDeep : "not a JSON object";
    }
  } catch (const json::exception& e) {
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at line 3, ..." without the tag in front.
    const std::size_t tag = what.find("] ");
    if (what.rfind("[json.", 0) == 0 && tag != std::string::npos) what.erase(0, tag + 2);
    out.error = "not valid JSON: " + what;
    if (!top_is_object) out.members.clear();
    if (top_is_object && in_member) out.cut = key;
  }
  return out;
}

}  // namespace

std::string quote_short(std::string_view text) {
  // Appended in place: GCC 12 cannot bound a literal put in front of a string (-Wrestrict).
  std::string quoted = "\"";
  // The quoted text comes from a damaged file and may have any length or content, so it is
  // shortened and sanitized before a message carries it.
  quoted += sanitize_text(first_chars(text, 40), 40);
  quoted += '"';
  return quoted;
}

// Only text up to the last line feed is taken as names. In "alice\nbob" the name bob is reported
// and not returned, since the part of a name left by a cut may itself be a valid name.
std::vector<std::string> parse_accounts_text(std::string_view text, FileDamage& damage) {
  std::string_view cut;
  const std::size_t last_feed = text.rfind('\n');
  if (last_feed == std::string_view::npos) {
    cut = text;
    text = {};
  } else {
    cut = text.substr(last_feed + 1);
    text = text.substr(0, last_feed + 1);
  }
  std::vector<std::string> names;
  std::size_t line_number = 0;
  // Lines past the account limit are neither checked nor reported.
  while (!text.empty() && names.size() < kMaxWatchedAccounts) {
    ++line_number;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The text kept above ends in a line feed, so `end` is always a real position here.
    text = text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_white_space(line);
    if (is_valid_account_name(line)) {
      names.emplace_back(line);
    } else if (!line.empty()) {
      damage.problems.push_back("line " + std::to_string(line_number) + " " + quote_short(line) +
                                " is not a valid account name");
    }
  }
  if (!cut.empty()) {
    // Counts the lines the loop left unread at the account limit: with two read and three left,
    // the cut line is number 6.
    line_number += static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    damage.problems.push_back("line " + std::to_string(line_number) + " " + quote_short(cut) +
                              " has no line feed: cut short");
  }
  return names;
}

// Each valid name ends up in `sealed` or in `lost`, not in both. An unreadable value makes the
// account lost instead of leaving it out, so that it is not mistaken for one that never had a
// baseline.
StoredBaselines parse_baselines_text(const std::string& text, FileDamage& damage) {
  const JsonMembers doc = parse_json_members(text);
  if (doc.error) damage.problems.push_back(*doc.error);
  StoredBaselines stored;
  for (const auto& [name, lines] : doc.members) {
    // A later member of the same name wins, spoilt or not.
    stored.sealed.erase(name);
    stored.lost.erase(name);
    const std::string who = "member " + quote_short(name);
    if (!is_valid_account_name(name)) {
      damage.problems.push_back(who + " is not a valid account name");
      continue;
    }
    if (lines.is_discarded()) {
      damage.problems.push_back(who + " is " + kTooDeep);
      stored.lost.insert(name);
      continue;
    }
    bool whole = lines.is_array();
    // An empty list passes and is stored as a sealed baseline without lines.
    for (std::size_t i = 0; whole && i < lines.size(); ++i) whole = lines[i].is_string();
    if (!whole) {
      damage.problems.push_back(who + " is not a list of texts");
      stored.lost.insert(name);
      continue;
    }
    std::vector<std::string> list;
    for (const auto& line : lines) list.push_back(line.get<std::string>());
    if (std::find(list.begin(), list.end(), kLostBaselineLine) != list.end()) {
      // This program writes the mark alone; beside other lines it would read as a takeover that
      // claims a fresh seal which never happens.
      if (list.size() != 1) {
        damage.problems.push_back(who + " holds the lost-baseline mark beside other lines");
      }
      // The mark alone is what baselines_file_text writes for a lost baseline, so it is no damage.
      stored.lost.insert(name);
      continue;
    }
    stored.sealed[name] = std::move(list);
  }
  // A member cut off by the fault still names an account that was guarded.
  if (doc.cut && is_valid_account_name(*doc.cut)) {
    // An earlier complete member of the same name gives way too: {"alice":["x"],"alice":["y"
    // leaves alice lost.
    stored.sealed.erase(*doc.cut);
    stored.lost.insert(*doc.cut);
  }
  return stored;
}

// Only the key between the two marks is rewritten: "p · key K · r" splits into p, K and r, and K
// alone goes through normalize_key_text. A line that lacks either mark is returned unchanged.
std::string normalize_baseline_line(const std::string& line) {
  static const std::string kKeyMark = " \xC2\xB7 key ";
  static const std::string kSep = " \xC2\xB7 ";
  const std::size_t mark = line.find(kKeyMark);
  if (mark == std::string::npos) return line;
  const std::string perm = line.substr(0, mark);
  const std::string rest = line.substr(mark + kKeyMark.size());
  const std::size_t sep = rest.find(kSep);
  if (sep == std::string::npos) return line;
  return perm + kKeyMark + normalize_key_text(rest.substr(0, sep)) + kSep +
         rest.substr(sep + kSep.size());
}

// Fills the state's settings and returns the names for which there was no room. A setting that
// cannot be read falls back to alert, so a mode other than alert is stored only together with at
// least one backup key.
std::vector<std::string> load_rotation_settings(const std::string& text, GuardState& state,
                                                FileDamage& damage) {
  JsonMembers parsed = parse_json_members(text);
  if (parsed.error) damage.problems.push_back(*parsed.error);
  std::map<std::string, json> doc;  // byte order of names; a later member of a name wins
  for (auto& [name, member] : parsed.members) doc[name] = std::move(member);
  // Pointers into `doc` stay valid because the map is not changed after this.
  std::vector<const std::pair<const std::string, json>*> kept;
  // Accounts in the state are taken first and without regard to the limit, so other names in the
  // file cannot crowd them out.
  for (const auto& account : state.accounts) {
    if (const auto it = doc.find(account.name); it != doc.end()) kept.push_back(&*it);
  }
  std::vector<std::string> left_out;
  for (const auto& member : doc) {
    if (find_account(state, member.first) != nullptr) continue;
    if (kept.size() < kMaxRotationMembers) {
      kept.push_back(&member);
    } else {
      left_out.push_back(member.first);
    }
  }
  for (const auto* entry : kept) {
    const std::string& name = entry->first;
    const json& member = entry->second;
    const std::string who = "member " + quote_short(name);
    if (!is_valid_account_name(name)) {
      damage.problems.push_back(who + " is not a valid account name");
      continue;
    }
    RotationSettings settings;
    if (member.is_discarded()) {
      damage.problems.push_back(who + " is " + kTooDeep);
      state.rotation_settings[name] = std::move(settings);
      continue;
    }
    const json* mode = nullptr;
    const json* backups = nullptr;
    if (member.is_object()) {
      // Both pointers stay null when the member is no object, which then yields both messages
      // below.
      if (const auto it = member.find("mode"); it != member.end()) mode = &*it;
      if (const auto it = member.find("backups"); it != member.end()) backups = &*it;
    }
    if (mode != nullptr && mode->is_string()) {
      const auto known = parse_rotation_mode(mode->get_ref<const std::string&>());
      if (!known) damage.problems.push_back(who + " has an unknown mode");
      settings.mode = known.value_or(RotationMode::Alert);
    } else {
      damage.problems.push_back(who + " has no mode");
    }
    if (backups == nullptr || !backups->is_array()) {
      damage.problems.push_back(who + " has no list of backup keys");
      settings.mode = RotationMode::Alert;
    } else {
      // Joined into one text, so that stored keys meet parse_backup_keys' checks for duplicates
      // and count: ["K1","K2"] becomes "K1,K2".
      std::string joined;
      bool first = true;
      for (const auto& element : *backups) {
        if (!element.is_string()) {
          damage.problems.push_back(who + " has a backup key that is not a text");
          continue;
        }
        if (!first) joined += ',';
        joined += element.get_ref<const std::string&>();
        first = false;
      }
      auto keys = parse_backup_keys(joined);
      if (!keys.ok()) {
        damage.problems.push_back(who + ": " + keys.error());
        // One bad key fails the whole list, so `backups` stays empty here.
        settings.mode = RotationMode::Alert;
      } else {
        settings.backups = std::move(*keys);
        // An empty list is not reported as damage, but it leaves no key to rotate to.
        if (settings.backups.empty()) settings.mode = RotationMode::Alert;
      }
    }
    state.rotation_settings[name] = std::move(settings);
  }
  return left_out;
}

std::string pretty_json_text(const json& value) {
  // Bytes that are not valid UTF-8 are replaced; the default handler would throw.
  return value.dump(2, ' ', false, json::error_handler_t::replace);
}

std::string accounts_file_text(const GuardState& state) {
  std::string text;
  for (const auto& account : state.accounts) {
    text += account.name;
    // The last name needs its line feed too: parse_accounts_text takes a line without one as cut
    // short.
    text += '\n';
  }
  return text;
}

std::string baselines_file_text(const GuardState& state) {
  // An explicit object, so that no accounts give {} and not null, which parse_json_members would
  // refuse.
  json doc = json::object();
  for (const auto& account : state.accounts) {
    // A baseline in memory wins over both flags. An account with none of the three gets no member
    // and reads back as neither sealed nor lost.
    if (account.baseline) {
      doc[account.name] = *account.baseline;
    } else if (account.baseline_lost || account.seal_unsaved) {
      doc[account.name] = json::array({kLostBaselineLine});
    }
  }
  return pretty_json_text(doc);
}

// Writes what the state holds, including settings of names outside `accounts`; names that
// load_rotation_settings left out are not in the state and so not in this text.
std::string rotation_file_text(const GuardState& state) {
  json doc = json::object();
  for (const auto& [name, settings] : state.rotation_settings) {
    // Stays a list when there are no keys; a null would be read back as a missing list.
    json backups = json::array();
    for (const auto& key : settings.backups) backups.push_back(format_public_key(key));
    doc[name] = json{{"backups", std::move(backups)}, {"mode", rotation_mode_name(settings.mode)}};
  }
  return pretty_json_text(doc);
}

}  // namespace fv
