#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "src/apivault/folder_scan.h"
#include "tests/support/temp_dir.h"

namespace fv {
namespace {

namespace fs = std::filesystem;

const std::string kKey = "ghp_" + std::string(36, 'k');

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  test::write_text(path, text);
}

// "{prefix}{i}", built by appending: GCC 12 warns falsely when a short literal is put in front.
std::string numbered(std::string prefix, int i) {
  return prefix.append(std::to_string(i));
}

std::string keys(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += kKey + "\n";
  return text;
}

TEST(FolderScan, FindsKeysWithTheirFileAndLine) {
  test::TempDir dir;
  write(dir.path() / "a" / "config.env", "X=1\nTOKEN=" + kKey + "\n");
  write(dir.path() / ".env", "hf_" + std::string(34, 'h'));
  const ScanResult result = scan_folder(dir.path());
  EXPECT_EQ(result.files_scanned, 2u);
  EXPECT_FALSE(result.truncated);
  ASSERT_EQ(result.hits.size(), 2u);
  std::set<std::string> seen;
  for (const ScanHit& hit : result.hits) {
    seen.insert(hit.path.string() + ":" + std::to_string(hit.finding.line) + ":" +
                hit.finding.provider);
  }
  EXPECT_EQ(seen, (std::set<std::string>{(dir.path() / "a" / "config.env").string() + ":2:GitHub",
                                         (dir.path() / ".env").string() + ":1:Hugging Face"}));
}

TEST(FolderScan, SkippedFoldersFilesAndLinks) {
  test::TempDir dir;
  for (const char* skipped :
       {".git", ".hidden", "node_modules", "venv", "target", "dist", "build", "__pycache__"}) {
    write(dir.path() / skipped / "leak.txt", kKey);
    write(dir.path() / "deep" / "er" / skipped / "leak.txt", kKey);
  }
  write(dir.path() / "Build" / "counted.txt", "no key here");  // names match exactly
  write(dir.path() / "empty.txt", "");
  write(dir.path() / "big.txt", std::string(kScanMaxFileBytes + 1, 'x'));
  std::string binary(100, 'a');
  binary[50] = '\0';
  write(dir.path() / "binary.bin", kKey + "\n" + binary);
  std::string late_nul = kKey + "\n" + std::string(kScanBinaryProbeBytes, 'a');
  late_nul += '\0';
  write(dir.path() / "late_nul.txt", late_nul);
  write(dir.path() / "exactly_max.txt",
        kKey + "\n" + std::string(kScanMaxFileBytes - kKey.size() - 1, 'y'));
  fs::create_symlink(dir.path() / "late_nul.txt", dir.path() / "link.txt");
  fs::create_directory_symlink(dir.path() / "Build", dir.path() / "linked_folder");

  const ScanResult result = scan_folder(dir.path());
  // Build/counted.txt, binary.bin, late_nul.txt, exactly_max.txt.
  EXPECT_EQ(result.files_scanned, 4u);
  ASSERT_EQ(result.hits.size(), 2u);
  std::set<std::string> names;
  for (const ScanHit& hit : result.hits) names.insert(hit.path.filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"late_nul.txt", "exactly_max.txt"}));
  EXPECT_FALSE(result.truncated);
}

TEST(FolderScan, FoldersAreListedDownTo16LevelsBelowTheRoot) {
  test::TempDir dir;
  fs::path path = dir.path();
  for (int depth = 1; depth <= 16; ++depth) path /= numbered("d", depth);
  write(path / "at16.txt", kKey);
  {
    const ScanResult result = scan_folder(dir.path());
    EXPECT_EQ(result.hits.size(), 1u);
    EXPECT_FALSE(result.truncated);
  }
  write(path / "d17" / "at17.txt", kKey);
  const ScanResult result = scan_folder(dir.path());
  ASSERT_EQ(result.hits.size(), 1u);
  EXPECT_EQ(result.hits[0].path.filename(), "at16.txt");
  EXPECT_TRUE(result.truncated);
}

TEST(FolderScan, HitsStopAt500) {
  {
    test::TempDir dir;
    write(dir.path() / "a.txt", keys(300));
    write(dir.path() / "b.txt", keys(300));
    const ScanResult result = scan_folder(dir.path());
    EXPECT_EQ(result.hits.size(), 500u);
    EXPECT_TRUE(result.truncated);
  }
  {
    test::TempDir dir;
    write(dir.path() / "a.txt", keys(250));
    write(dir.path() / "b.txt", keys(250));
    const ScanResult result = scan_folder(dir.path());
    EXPECT_EQ(result.hits.size(), 500u);
    EXPECT_FALSE(result.truncated);  // no regular file came after the 500th find
  }
  {
    test::TempDir dir;
    write(dir.path() / "a.txt", keys(500));
    write(dir.path() / "sub" / "c.txt", "nothing");
    const ScanResult result = scan_folder(dir.path());
    EXPECT_EQ(result.hits.size(), 500u);
    EXPECT_TRUE(result.truncated);
    EXPECT_EQ(result.files_scanned, 1u);
  }
}

TEST(FolderScan, FilesStopAt50000) {
  test::TempDir dir;
  // A generated tree: 51 folders of 1,000 one-byte files.
  for (int folder = 0; folder < 51; ++folder) {
    const fs::path sub = dir.path() / numbered("f", folder);
    fs::create_directory(sub);
    for (int file = 0; file < 1000; ++file) {
      test::write_text(sub / std::to_string(file), "x");
    }
  }
  const ScanResult result = scan_folder(dir.path());
  EXPECT_EQ(result.files_scanned, kScanMaxFiles);
  EXPECT_TRUE(result.truncated);
}

TEST(FolderScan, RootIsResolvedAgainstTheHomeFolder) {
  test::TempDir home;
  fs::create_directory(home.path() / "projects");
  const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", home.path().c_str(), 1);
  const std::string h = home.path().string();
  EXPECT_EQ(resolve_scan_root("~")->string(), h + "/");
  EXPECT_EQ(resolve_scan_root("~/")->string(), h + "/");
  EXPECT_EQ(resolve_scan_root("~//\\projects")->string(), h + "/projects");
  EXPECT_EQ(resolve_scan_root("~projects")->string(), h + "/projects");
  EXPECT_EQ(resolve_scan_root("")->string(), h);
  EXPECT_EQ(resolve_scan_root(h + "/projects")->string(), h + "/projects");
  EXPECT_EQ(resolve_scan_root("~/missing").error(), "that folder doesn't exist");
  test::write_text(home.path() / "file.txt", "x");
  EXPECT_EQ(resolve_scan_root("~/file.txt").error(), "that folder doesn't exist");
  fs::create_directory_symlink(home.path() / "projects", home.path() / "link");
  EXPECT_TRUE(resolve_scan_root("~/link"));

  ::unsetenv("HOME");
  ::unsetenv("USERPROFILE");
  EXPECT_EQ(resolve_scan_root("").error(), "no home folder");
  EXPECT_EQ(resolve_scan_root("~").error(), "that folder doesn't exist");
  ::setenv("HOME", old_home.c_str(), 1);
}

}  // namespace
}  // namespace fv
