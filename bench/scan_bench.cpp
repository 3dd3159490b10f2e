// The folder scan over a generated tree of source-like files with planted keys and near-miss
// decoys, side by side with ripgrep searching the same tree for the detector's rows written as
// regular expressions (on one thread and on eight), in interleaved rounds.
//
//   scan_bench [--dir PATH] [--mb MEGABYTES] [--files N] [--rounds N] [--keep]
//
// The tree is made under --dir (default /tmp/fv-scan-bench) and reused by a later run with the
// same size; --keep leaves it in place at the end. Prints files, bytes, seconds and finds of
// each tool and whether their finds (file and line) are the same and are the planted ones.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bench/run_command.h"
#include "src/apivault/folder_scan.h"
#include "src/apivault/key_detector.h"
#include "src/base/decimal.h"
#include "tests/support/key_rows.h"

namespace {

namespace fs = std::filesystem;
using fv::bench::median;
using fv::bench::run_command;

// Each key and each decoy gets a file of its own, so a tree needs at least 30 + 40 = 70 files;
// parse_options refuses fewer.
constexpr std::size_t kPlantedKeys = 30;
constexpr std::size_t kDecoys = 40;
constexpr std::size_t kFilesPerFolder = 40;
constexpr std::size_t kFoldersPerPackage = 30;

using Find = std::pair<std::string, std::uint64_t>;  // path, line

// The defaults give 512 MB over 48,000 files, an average of 11,184 bytes a file.
struct Options {
  fs::path dir = "/tmp/fv-scan-bench";
  std::uint64_t megabytes = 512;
  std::size_t files = 48000;
  int rounds = 5;
  bool keep = false;
};

// ---- The tree ----

const char* const kWords[] = {
    "static", "return", "self",    "struct", "size",    "string", "result", "request", "handler",
    "header", "hash",   "read",    "write",  "reader",  "source", "start",  "state",   "status",
    "set",    "get",    "global",  "group",  "render",  "range",  "record", "x",       "xml",
    "xor",    "http",   "host",    "hook",   "Array",   "Assert", "Async",  "AIR",     "skip",
    "sketch", "git",    "give",    "rk",     "value",   "config", "client", "token",   "key",
    "secret", "user",   "name",    "data",   "buffer",  "count",  "index",  "error",   "options",
    "path",   "file",   "line",    "offset", "length",  "int",    "const",  "auto",    "if",
    "else",   "for",    "while",   "import", "from",    "def",    "class",  "func",    "let",
    "var",    "new",    "delete",  "public", "private", "true",   "false",  "null",    "nil",
    "None",   "this",   "std",     "vector", "map",     "list",   "dict",   "parse",   "format",
    "printf", "log",    "debug",   "info",   "warn",    "test",   "assert", "expect",  "describe",
    "it",     "module", "package", "export", "require"};

std::string pick_word(std::mt19937_64& random) {
  return kWords[random() % std::size(kWords)];
}

// A line of code-like text: indentation, words joined by punctuation, sometimes a string, a
// number or a comment.
std::string code_line(std::mt19937_64& random) {
  static const char* const kJoins[] = {"(", ")", ", ", ".",   " = ",  "; ", ": ", "::", "->",
                                       " ", "[", "]",  " + ", " == ", "_",  "{",  "}"};
  std::string line(static_cast<std::size_t>(random() % 5) * 2, ' ');
  const int words = 1 + static_cast<int>(random() % 9);
  for (int i = 0; i < words; ++i) {
    line += pick_word(random);
    line += kJoins[random() % std::size(kJoins)];
  }
  // Three of the six outcomes add a tail, so about half of the lines end in a string, a number or
  // a comment.
  switch (random() % 6) {
    case 0:
      line += '"';
      line += pick_word(random);
      line += ' ';
      line += pick_word(random);
      line += '"';
      break;
    case 1:
      line += std::to_string(random() % 100000);
      break;
    case 2:
      line += "  // " + pick_word(random) + " " + pick_word(random) + " " + pick_word(random);
      break;
    default:
      break;
  }
  return line;
}

// Draws only letters and digits, even for rows that also allow a dash or an underscore, so a body
// fits its row's character set whatever the row. Lower case is left out for rows of capitals and
// digits.
std::string body_of(const fv::test::KeyRow& row, std::size_t length, std::mt19937_64& random) {
  std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  if (row.body != fv::test::KeyBody::CapitalsDigits) alphabet += "abcdefghijklmnopqrstuvwxyz";
  std::string body;
  for (std::size_t i = 0; i < length; ++i) body += alphabet[random() % alphabet.size()];
  return body;
}

std::string planted_key(std::size_t i, std::mt19937_64& random) {
  const std::span<const fv::test::KeyRow> rows = fv::test::kKeyRows;
  const fv::test::KeyRow& row = rows[i % rows.size()];
  // A max_len of 0 means no upper limit, and the body is then up to 15 characters over the
  // minimum. With limits of 20 and 24 the draw is 20 + random % 5, so 20 to 24.
  const std::size_t length = row.max_len != 0
                                 ? row.min_len + random() % (row.max_len - row.min_len + 1)
                                 : row.min_len + random() % 16;
  return std::string(row.prefix) + body_of(row, length, random);
}

// Text that comes close to a key without being one.
std::string decoy(std::size_t i, std::mt19937_64& random) {
  // The row and the kind of decoy both follow from the index; with 40 decoys each of the five
  // kinds is made eight times.
  const std::span<const fv::test::KeyRow> rows = fv::test::kKeyRows;
  const fv::test::KeyRow& row = rows[i % rows.size()];
  switch (i % 5) {
    case 0:  // glued to a word
      // The underscore before the prefix is an identifier byte, so the text fails the rule that
      // none may stand next to a key.
      return "token_" + std::string(row.prefix) + body_of(row, row.min_len, random);
    case 1:  // one body character short
      return std::string(row.prefix) + body_of(row, row.min_len - 1, random);
    case 2: {  // a run that is too long, or a prefix one character short
      // Only a row with an upper limit can have a run that is too long. For the others the prefix
      // loses its last character; should the first random character happen to restore it, the body
      // left over is one short of the row's minimum.
      if (row.max_len != 0) return std::string(row.prefix) + body_of(row, row.max_len + 1, random);
      return std::string(row.prefix.substr(0, row.prefix.size() - 1)) +
             body_of(row, row.min_len, random);
    }
    case 3:
      return "-----BEGIN PUBLIC KEY-----";
    default:
      return "sk_test_" + body_of(row, 30, random);
  }
}

// This text alone decides whether an existing tree is reused. A change to how the tree is
// generated must change it too, or an old tree would be taken for the new one.
std::string manifest_text(const Options& options) {
  return std::to_string(options.files) + " files, " + std::to_string(options.megabytes) + " MB, " +
         std::to_string(kPlantedKeys) + " keys, " + std::to_string(kDecoys) + " decoys, v1\n";
}

// Lies beside the tree, not in it, so that neither the tools nor the byte count sees it.
fs::path manifest_path(const Options& options) {
  return options.dir.string() + ".made";
}

// A missing file reads as an empty string, which never equals the manifest text, so the tree is
// then built.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// File 1234 is in folder 1234 / 40 = 30, which is package 30 / 30 = 1, module 0. Its number there
// is 1234 % 40 = 34 and its extension index 1234 % 7 = 2, giving pkg001/mod00/file34.js.
fs::path file_path(const Options& options, std::size_t i) {
  const std::size_t folder = i / kFilesPerFolder;
  static const char* const kExtensions[] = {".cpp", ".py", ".js", ".go", ".rs", ".ts", ".h"};
  char name[64];
  std::snprintf(name, sizeof name, "pkg%03zu/mod%02zu/file%02zu%s", folder / kFoldersPerPackage,
                folder % kFoldersPerPackage, i % kFilesPerFolder,
                kExtensions[i % std::size(kExtensions)]);
  return options.dir / name;
}

// The planted keys' files and lines; the tree is made again only when its size changed.
std::set<Find> make_tree(const Options& options) {
  // The fixed seed makes the draws repeat for the same options. Reuse depends on it: the planted
  // lines are worked out again from the draws, not read from the tree.
  std::mt19937_64 random(22);
  std::vector<std::string> pool;
  // Lines are made once and then picked from this pool, which is far cheaper than composing each
  // line of a large tree.
  for (int i = 0; i < 8192; ++i) pool.push_back(code_line(random));

  // Which file holds which key or decoy: distinct files.
  std::vector<std::size_t> order(options.files);
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // After the shuffle the first 30 entries name the files with keys and the next 40 those with
  // decoys, so no file gets two.
  std::shuffle(order.begin(), order.end(), random);
  std::vector<std::string> extra(options.files);
  for (std::size_t i = 0; i < kPlantedKeys; ++i) {
    extra[order[i]] = "    api_key = \"" + planted_key(i, random) + "\"";
  }
  for (std::size_t i = 0; i < kDecoys; ++i) {
    extra[order[kPlantedKeys + i]] = "    note = \"" + decoy(i, random) + "\"";
  }

  const bool reuse = read_text(manifest_path(options)) == manifest_text(options);
  if (!reuse) {
    std::error_code ignored;
    fs::remove_all(options.dir, ignored);
    fs::remove(manifest_path(options), ignored);
  }
  const std::uint64_t average = options.megabytes * 1024 * 1024 / options.files;
  std::set<Find> planted;
  for (std::size_t i = 0; i < options.files; ++i) {
    // Ranges from a quarter of the average to seven quarters, centred on the average: for 11,184
    // bytes that is 2,796 to 2,796 + 16,776 = 19,572.
    const std::uint64_t size = average / 4 + random() % (average * 3 / 2 + 1);
    // Picks how many lines come before the extra one, up to one for every 48 bytes: a 4,800-byte
    // file gets 0 to 100.
    const std::uint64_t extra_at = size > 0 ? random() % (size / 48 + 1) : 0;
    std::string text;
    std::uint64_t line = 0;
    bool placed = extra[i].empty();
    // Goes on past the drawn size while the key or decoy is still unplaced, so none is lost when
    // the file fills up early.
    while (text.size() < size || !placed) {
      // Counted before the line is added, so numbers start at 1, as in ripgrep's output.
      ++line;
      if (!placed && line > extra_at) {
        text += extra[i] + "\n";
        // Only key lines hold this name; decoy lines say "note" and must stay out of the expected
        // finds.
        if (extra[i].find("api_key") != std::string::npos) {
          planted.insert({file_path(options, i).string(), line});
        }
        placed = true;
        continue;
      }
      text += pool[random() % pool.size()] + "\n";
    }
    // Skips only the writing. The text above is still generated on reuse, because every draw must
    // happen for later files to get the same planted lines.
    if (reuse) continue;
    const fs::path path = file_path(options, i);
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary)
        .write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  // Written last, and any old one is removed before the build, so an interrupted build leaves no
  // manifest and is started afresh.
  if (!reuse) std::ofstream(manifest_path(options)) << manifest_text(options);
  return planted;
}

std::uint64_t tree_bytes(const fs::path& dir) {
  std::uint64_t bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) bytes += entry.file_size();
  }
  return bytes;
}

// ---- The tools ----

// The detector's rows as one regular expression: the same prefix, the same body characters
// and lengths, and no identifier byte on either side; and the PEM rule.
std::vector<std::string> ripgrep_patterns() {
  // Holds the same bytes as the widest body set, with the dash last so that it is literal inside
  // the brackets.
  const std::string identifier = "A-Za-z0-9_-";
  std::string rows;
  for (const fv::test::KeyRow& row : fv::test::kKeyRows) {
    std::string charset;
    switch (row.body) {
      case fv::test::KeyBody::LettersDigits:
        charset = "[A-Za-z0-9]";
        break;
      case fv::test::KeyBody::LettersDigitsDashUnderscore:
        charset = "[A-Za-z0-9_-]";
        break;
      case fv::test::KeyBody::LettersDigitsUnderscore:
        charset = "[A-Za-z0-9_]";
        break;
      case fv::test::KeyBody::CapitalsDigits:
        charset = "[A-Z0-9]";
        break;
    }
    std::string count = "{";
    count += std::to_string(row.min_len);
    count += ",";
    // No upper number leaves the count open: a minimum of 20 gives {20,} without a limit and
    // {20,24} with a limit of 24.
    if (row.max_len != 0) count += std::to_string(row.max_len);
    count += "}";
    if (!rows.empty()) rows += "|";
    rows += std::string(row.prefix) + charset + count;
  }
  // The neighbours are matched as ordinary characters, since ripgrep's default engine has no
  // look-around. The match is then wider than the key, which does not matter because only path and
  // line are compared.
  return {"(?:^|[^" + identifier + "])(?:" + rows + ")(?:$|[^" + identifier + "])",
          "-----BEGIN .*PRIVATE KEY-----|PRIVATE KEY-----.*-----BEGIN "};
}

struct Measured {
  double seconds = 0;
  // As a set it ignores the order in which threads report files, and several hits on one line
  // count once.
  std::set<Find> finds;
  std::uint64_t files = 0;
  bool ok = true;
};

Measured run_scan(const fs::path& dir) {
  const auto start = std::chrono::steady_clock::now();
  const auto result = fv::scan_folder(dir);
  Measured measured;
  // Taken before the hits are copied into the set, so that conversion is not part of the time.
  measured.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!result) {
    std::fprintf(stderr, "scan failed: %s\n", result.error().c_str());
    measured.ok = false;
    return measured;
  }
  measured.files = result->files_scanned;
  for (const fv::ScanHit& hit : result->hits) {
    measured.finds.insert({hit.path.string(), hit.finding.line});
  }
  return measured;
}

Measured run_ripgrep(const fs::path& dir, int threads) {
  // The first flags stop ripgrep from applying a user's configuration or passing over ignored and
  // hidden files, so it searches the same tree. Path and line number are forced on because the
  // parsing below needs both.
  std::vector<std::string> args = {"rg",       "--no-config",  "--no-ignore",
                                   "--hidden", "--no-heading", "-n",
                                   "-H",       "-j",           std::to_string(threads)};
  for (const std::string& pattern : ripgrep_patterns()) {
    args.push_back("-e");
    args.push_back(pattern);
  }
  args.push_back(dir.string());
  const auto run = run_command(args);
  Measured measured;
  // ripgrep exits with 1 when nothing matches, which is a valid empty result here; higher codes
  // count as failure.
  if (!run || run->exit_code > 1) {
    measured.ok = false;
    return measured;
  }
  // Covers the whole process, with its start and the passing of its output through the pipe, while
  // the folder scan is timed inside this one.
  measured.seconds = run->seconds;
  // "path:line:text"; the generated paths hold no colon.
  std::size_t start = 0;
  while (start < run->output.size()) {
    std::size_t end = run->output.find('\n', start);
    if (end == std::string::npos) end = run->output.size();
    const std::string row = run->output.substr(start, end - start);
    const std::size_t first = row.find(':');
    const std::size_t second = row.find(':', first + 1);
    if (first != std::string::npos && second != std::string::npos) {
      const auto line = fv::parse_u64(std::string_view(row).substr(first + 1, second - first - 1));
      if (line.ok()) measured.finds.insert({row.substr(0, first), *line});
    }
    start = end + 1;
  }
  return measured;
}

// A whole number of at least 1, or none.
std::optional<std::uint64_t> positive(const char* text) {
  const auto value = fv::parse_u64(text);
  if (!value.ok() || *value == 0) return std::nullopt;
  return *value;
}

// A flag that needs a value but comes last matches none of its branches and ends in the final
// refusal, as an unknown flag does. Options may already be partly changed when this returns false.
bool parse_options(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--dir" && has_value) {
      options.dir = argv[++i];
    } else if (arg == "--mb" && has_value) {
      const auto value = positive(argv[++i]);
      if (!value) return false;
      options.megabytes = *value;
    } else if (arg == "--files" && has_value) {
      const auto value = positive(argv[++i]);
      if (!value) return false;
      options.files = *value;
    } else if (arg == "--rounds" && has_value) {
      const auto value = positive(argv[++i]);
      if (!value || *value > 1000) return false;
      options.rounds = static_cast<int>(*value);
    } else if (arg == "--keep") {
      options.keep = true;
    } else {
      return false;
    }
  }
  // The factor 7 / 4 is the largest size make_tree draws relative to the average, so that size
  // stays below the scanner's limit for one file. The file count is held to the scanner's own
  // maximum as well.
  return options.megabytes > 0 && options.files >= kPlantedKeys + kDecoys && options.rounds > 0 &&
         options.files <= fv::kScanMaxFiles &&
         options.megabytes * 1024 * 1024 / options.files * 7 / 4 < fv::kScanMaxFileBytes;
}

}  // namespace

// Builds or reuses the tree, warms the cache, runs the timed rounds and prints the table. The exit
// code is 2 for bad arguments and otherwise depends on the folder scan alone: ripgrep's finds are
// printed but do not affect it.
int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: scan_bench [--dir PATH] [--mb MEGABYTES] [--files N (at most 50000)] "
                 "[--rounds N] [--keep]\n");
    return 2;
  }
  std::printf("making the tree under %s ...\n", options.dir.c_str());
  std::fflush(stdout);
  const std::set<Find> planted = make_tree(options);
  const std::uint64_t bytes = tree_bytes(options.dir);
  std::printf("tree: %zu files, %llu bytes, %zu planted keys, %zu near-miss decoys\n",
              options.files, static_cast<unsigned long long>(bytes), kPlantedKeys, kDecoys);

  const bool ripgrep = fv::bench::have_program("rg");
  if (!ripgrep) std::printf("ripgrep (rg) not found: the scan is measured alone\n");

  // One untimed pass of each puts the tree in the page cache.
  Measured scan = run_scan(options.dir);
  if (ripgrep) run_ripgrep(options.dir, 1);
  std::vector<double> scan_times, rg1_times, rg8_times;
  Measured rg1, rg8;
  for (int round = 1; round <= options.rounds; ++round) {
    // Each round replaces the previous result, so the finds in the table come from the last round
    // while the times come from all of them.
    scan = run_scan(options.dir);
    scan_times.push_back(scan.seconds);
    std::printf("round %d: scan %.3f s", round, scan.seconds);
    if (ripgrep) {
      rg1 = run_ripgrep(options.dir, 1);
      rg8 = run_ripgrep(options.dir, 8);
      rg1_times.push_back(rg1.seconds);
      rg8_times.push_back(rg8.seconds);
      std::printf(", rg -j1 %.3f s, rg -j8 %.3f s", rg1.seconds, rg8.seconds);
    }
    std::printf("\n");
    std::fflush(stdout);
  }

  // The comparison is exact: a missed key and a decoy taken for a key both give "NO". Paths
  // compare as text, which works because both tools and make_tree start from the same directory
  // string.
  const auto same = [&](const Measured& m) { return m.ok && m.finds == planted ? "yes" : "NO"; };
  std::printf("\n%-22s %8s %12s %10s %6s %s\n", "median of rounds", "files", "bytes", "seconds",
              "finds", "finds are the planted keys");
  std::printf("%-22s %8llu %12llu %10.3f %6zu %s\n", "ferrovantis scan",
              static_cast<unsigned long long>(scan.files), static_cast<unsigned long long>(bytes),
              median(scan_times), scan.finds.size(), same(scan));
  if (ripgrep) {
    std::printf("%-22s %8s %12s %10.3f %6zu %s\n", "ripgrep, 1 thread", "", "", median(rg1_times),
                rg1.finds.size(), same(rg1));
    std::printf("%-22s %8s %12s %10.3f %6zu %s\n", "ripgrep, 8 threads", "", "", median(rg8_times),
                rg8.finds.size(), same(rg8));
    // Below 1 means that the folder scan was faster.
    std::printf("\nscan / ripgrep 1 thread: %.2f, scan / ripgrep 8 threads: %.2f\n",
                median(scan_times) / median(rg1_times), median(scan_times) / median(rg8_times));
  }
  // The manifest has to go with the tree; left behind, it would make the next run with the same
  // sizes reuse a tree that is no longer there.
  if (!options.keep) {
    std::error_code ignored;
    fs::remove_all(options.dir, ignored);
    fs::remove(manifest_path(options), ignored);
  }
  return scan.ok && scan.finds == planted ? 0 : 1;
}
