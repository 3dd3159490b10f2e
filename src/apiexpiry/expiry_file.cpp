#include "src/apiexpiry/expiry_file.h"

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>

#include <array>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "src/apiexpiry/expiry.h"
#include "src/base/files.h"
#include "src/base/utf8.h"

namespace fv {
namespace fs = std::filesystem;
namespace {

using json = nlohmann::json;

// The elements of a JSON array, in file order. Of a text that does not parse, the elements that
// were complete before the fault still count; `error` then says what is wrong.
struct JsonElements {
  std::vector<json> elements;
  std::optional<std::string> error;
};

// The list's elements are flat objects of texts: nothing nested inside one is ever built, so no
// file can make the reader copy or free a deep tree.
JsonElements parse_json_elements(std::string_view text) {
  JsonElements out;
  bool top_is_array = false;
  const json::parser_callback_t collect = [&](int depth, json::parse_event_t event, json& parsed) {
    const bool opens =
        event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
    if (depth == 0 && event == json::parse_event_t::array_start) top_is_array = true;
    if (opens && depth >= 2) return false;
    if (!top_is_array || depth != 1) return true;
    if (event == json::parse_event_t::value || event == json::parse_event_t::object_end ||
        event == json::parse_event_t::array_end) {
      out.elements.push_back(std::move(parsed));
      return false;  // kept here alone, not in the array as well
    }
    return true;
  };
  try {
    const json doc = json::parse(text, collect, true);
    if (!doc.is_array()) {
      out.elements.clear();
      out.error = "not a JSON array";
    }
  } catch (const json::exception& e) {
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at …; last read: '…'": the place and the
    // fault, without the tag or the text read (which could be anything the file holds).
    const std::size_t tag = what.find("] ");
    if (what.rfind("[json.", 0) == 0 && tag != std::string::npos) what.erase(0, tag + 2);
    if (const std::size_t read = what.find("; last read:"); read != std::string::npos) {
      what.erase(read);
    }
    out.error = "not valid JSON: " + utf8_lossy(what);
    if (!top_is_array) out.elements.clear();
  }
  return out;
}

// The texts of an element's three members; none unless all three are texts.
std::optional<std::array<const std::string*, 3>> entry_texts(const json& element) {
  if (!element.is_object()) return std::nullopt;
  std::array<const std::string*, 3> texts{};
  const char* const names[] = {"label", "provider", "expires"};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto member = element.find(names[i]);
    if (member == element.end() || !member->is_string()) return std::nullopt;
    texts[i] = &member->get_ref<const std::string&>();
  }
  return texts;
}

std::string expiry_file_text(const std::vector<ExpiryEntry>& entries) {
  json array = json::array();
  for (const ExpiryEntry& entry : entries) {
    array.push_back(
        {{"expires", entry.expires}, {"label", entry.label}, {"provider", entry.provider}});
  }
  return array.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Puts a kept-aside list back where it was, unless something has taken its place meanwhile.
bool put_back(const fs::path& aside, const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0 || errno != ENOENT) return false;
  return ::rename(aside.c_str(), path.c_str()) == 0;
}

}  // namespace

std::optional<fs::path> expiry_file_path() {
  const auto folder = data_dir();
  if (!folder) return std::nullopt;
  return *folder / kExpiryFileName;
}

ExpiryList load_expiry_list() {
  ExpiryList list;
  const auto path = expiry_file_path();
  if (!path) return list;
  const auto read = read_regular_file(*path, kExpiryFileMaxBytes);
  if (!read) {
    // A data folder that is missing or no folder holds no list; a save says why it cannot make
    // one. A folder that could not even be looked at may hold one.
    std::error_code ignored;
    const fs::file_type folder = fs::status(path->parent_path(), ignored).type();
    if (folder == fs::file_type::directory || folder == fs::file_type::none ||
        folder == fs::file_type::unknown) {
      list.problems.push_back(read.error());
    }
    return list;
  }
  if (!read->has_value()) return list;
  std::string_view text = **read;
  // The JSON reader would take a NUL byte for the end of the text: what follows it is not read.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    list.problems.push_back("holds a NUL byte at byte " + std::to_string(nul + 1));
    text = text.substr(0, nul);
  }
  if (!is_valid_utf8(text)) list.problems.push_back("not UTF-8 text");
  JsonElements parsed = parse_json_elements(text);
  if (parsed.error) list.problems.push_back(*parsed.error);

  // An entry is named by its place, never by its text: a refused name may be a key.
  for (std::size_t i = 0; i < parsed.elements.size(); ++i) {
    const std::string entry = "entry " + std::to_string(i + 1);
    const auto texts = entry_texts(parsed.elements[i]);
    if (!texts) {
      list.problems.push_back(entry + " is not an object with a text label, provider and expires");
      continue;
    }
    auto valid = validate_expiry_entry(*(*texts)[0], *(*texts)[1], *(*texts)[2]);
    if (!valid) {
      list.problems.push_back(entry + ": " + valid.error());
      continue;
    }
    if (list.entries.size() >= kExpiryMaxEntries) {
      list.problems.push_back("more than " + std::to_string(kExpiryMaxEntries) +
                              " entries: " + entry + " and the rest are left out");
      break;
    }
    list.entries.push_back(std::move(*valid));
  }
  return list;
}

std::string expiry_damage_text(const ExpiryList& list) {
  if (list.problems.empty()) return {};
  std::string text = list.problems.front();
  if (list.problems.size() > 1) {
    text += " (and " + std::to_string(list.problems.size() - 1) + " more)";
  }
  return text;
}

ExpiryChange save_expiry_list(const ExpiryList& loaded, const std::vector<ExpiryEntry>& entries) {
  ExpiryChange change;
  const auto path = expiry_file_path();
  if (!path) {
    change.outcome = fail(std::string("no home folder"));
    return change;
  }
  // Set when what stood there could only be moved away (a folder): it goes back when nothing
  // could be saved in its place.
  std::optional<fs::path> moved;
  if (!loaded.problems.empty()) {
    change.damage = expiry_damage_text(loaded);
    // The damaged list stays where it is until the new list's save replaces it: a crash at any
    // moment leaves the damaged list, told again, or the new one, never an empty list.
    auto copy = keep_damaged_copy(*path);
    struct stat entry {};
    if (copy) {
      change.kept_aside = copy->filename().string();
    } else if (::lstat(path->c_str(), &entry) == 0 && !S_ISREG(entry.st_mode)) {
      // Anything but a file (a folder, a link) gave no entries; nothing but a move gets it out
      // of the way of the new list.
      const fs::path aside = damaged_file_name(*path);
      auto gone = move_damaged_file_aside(*path, aside);
      if (gone) {
        moved = aside;
        change.kept_aside = aside.filename().string();
      } else {
        copy = fail(gone.error());
      }
    }
    if (!change.kept_aside) {
      change.outcome =
          fail("API-key expiry list " + std::string(kExpiryFileName) + " could not be read — " +
               change.damage + "; it could not be kept aside either (" + copy.error() +
               "), so nothing was saved over it — move it out of the way to change "
               "the list");
      return change;
    }
  }

  Result<void, std::string> written = create_owner_only_folders(path->parent_path());
  if (written) written = write_file_atomic_appending_tmp(*path, expiry_file_text(entries));
  // Only a write that did not replace the file leaves the damaged list in place; its second name
  // stays, and is named again by the next change.
  if (!written && change.kept_aside && !written.error().starts_with(kWrittenNotFlushed)) {
    if (!moved || put_back(*moved, *path)) {
      change.kept_aside.reset();
    } else {
      written = fail(written.error() + "; the list that could not be read stays kept aside as " +
                     *change.kept_aside);
    }
  }
  change.outcome = std::move(written);
  return change;
}

}  // namespace fv
