#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <system_error>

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

// A scan whose root opens.
ScanResult scan(const fs::path& root, const ScanEntryHook& before_open = {}) {
  auto result = scan_folder(root, before_open);
  EXPECT_TRUE(result) << result.error();
  return result ? std::move(*result) : ScanResult{};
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
  const ScanResult result = scan(dir.path());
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

  const ScanResult result = scan(dir.path());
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
    const ScanResult result = scan(dir.path());
    EXPECT_EQ(result.hits.size(), 1u);
    EXPECT_FALSE(result.truncated);
  }
  write(path / "d17" / "at17.txt", kKey);
  const ScanResult result = scan(dir.path());
  ASSERT_EQ(result.hits.size(), 1u);
  EXPECT_EQ(result.hits[0].path.filename(), "at16.txt");
  EXPECT_TRUE(result.truncated);
}

TEST(FolderScan, HitsStopAt500) {
  {
    test::TempDir dir;
    write(dir.path() / "a.txt", keys(300));
    write(dir.path() / "b.txt", keys(300));
    const ScanResult result = scan(dir.path());
    EXPECT_EQ(result.hits.size(), 500u);
    EXPECT_TRUE(result.truncated);
  }
  {
    test::TempDir dir;
    write(dir.path() / "a.txt", keys(250));
    write(dir.path() / "b.txt", keys(250));
    const ScanResult result = scan(dir.path());
    EXPECT_EQ(result.hits.size(), 500u);
    EXPECT_FALSE(result.truncated);  // no regular file came after the 500th find
  }
  {
    test::TempDir dir;
    write(dir.path() / "a.txt", keys(500));
    write(dir.path() / "sub" / "c.txt", "nothing");
    const ScanResult result = scan(dir.path());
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
  const ScanResult result = scan(dir.path());
  EXPECT_EQ(result.files_scanned, kScanMaxFiles);
  EXPECT_TRUE(result.truncated);
}

std::string cannot_read(int error) {
  return "that folder can't be read — " + std::error_code(error, std::generic_category()).message();
}

TEST(FolderScan, RootThatCannotBeOpenedIsAnErrorWithTheSystemsReason) {
  test::TempDir dir;
  write(dir.path() / "a.txt", kKey);
  {
    // Every descriptor number this process may use is taken: opening the root fails even for
    // the super-user.
    const int lowest_free = ::open(dir.path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old_limit), 0);
    rlimit tight = old_limit;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    const auto result = scan_folder(dir.path());
    ::setrlimit(RLIMIT_NOFILE, &old_limit);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), cannot_read(EMFILE));
  }
  // A root that cannot be looked up for another reason than absence says why.
  fs::create_symlink("loop", dir.path() / "loop");
  EXPECT_EQ(resolve_scan_root((dir.path() / "loop").string()).error(), cannot_read(ELOOP));
  if (::geteuid() != 0) {
    // Without the super-user's override, a folder without permissions is refused too.
    fs::permissions(dir.path(), fs::perms::none);
    const auto result = scan_folder(dir.path());
    fs::permissions(dir.path(), fs::perms::owner_all);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), cannot_read(EACCES));
  }
}

TEST(FolderScan, FolderSwappedForALinkBeforeItIsReadIsNotFollowed) {
  test::TempDir dir;
  test::TempDir outside;
  write(outside.path() / "leak.txt", kKey);
  write(dir.path() / "inner" / "leak.txt", "nothing here");
  write(dir.path() / "kept" / "leak.txt", "nothing here either");
  const fs::path inner = dir.path() / "inner";
  const fs::path kept_file = dir.path() / "kept" / "leak.txt";
  std::set<std::string> opened;
  const ScanResult result = scan(dir.path(), [&](const fs::path& path) {
    opened.insert(path.string());
    if (path == inner) {
      // Listed as a folder, a link by the time it is opened.
      fs::remove_all(inner);
      fs::create_directory_symlink(outside.path(), inner);
    }
    if (path == kept_file) {
      // The folder around a listed file is moved away and a link put in its place: the file
      // is read in the folder that was listed, not through the link.
      fs::rename(dir.path() / "kept", dir.path() / "moved");
      fs::create_directory_symlink(outside.path(), dir.path() / "kept");
    }
  });
  EXPECT_TRUE(opened.count(inner.string()));
  EXPECT_TRUE(opened.count(kept_file.string()));
  EXPECT_TRUE(result.hits.empty());
  EXPECT_EQ(result.files_scanned, 1u);  // the moved folder's own file
  EXPECT_EQ(result.skipped, 1u);        // the folder that became a link
  EXPECT_FALSE(result.truncated);
}

TEST(FolderScan, FilesThatAreNoRegularFileAreNeverWaitedOnOrFollowed) {
  test::TempDir dir;
  test::TempDir outside;
  write(outside.path() / "leak.txt", kKey);
  write(dir.path() / "to_fifo.txt", "listed as a file");
  write(dir.path() / "to_link.txt", "listed as a file");
  write(dir.path() / "plain.txt", kKey);
  // Present when listed: a FIFO with no writer, a socket, links to a file and to nowhere.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (dir.path() / "sock").string();
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(sock);
  fs::create_symlink(outside.path() / "leak.txt", dir.path() / "link.txt");
  fs::create_symlink(dir.path() / "missing", dir.path() / "dangling.txt");

  // Swapped after listing: a FIFO and a link in place of regular files. A blocking open of the
  // FIFO would never return, as nothing writes to it.
  const ScanResult result = scan(dir.path(), [&](const fs::path& path) {
    if (path.filename() == "to_fifo.txt") {
      fs::remove(path);
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    }
    if (path.filename() == "to_link.txt") {
      fs::remove(path);
      fs::create_symlink(outside.path() / "leak.txt", path);
    }
  });
  ASSERT_EQ(result.hits.size(), 1u);
  EXPECT_EQ(result.hits[0].path, dir.path() / "plain.txt");
  EXPECT_EQ(result.files_scanned, 1u);
  EXPECT_EQ(result.skipped, 2u);  // the two swapped files; what was listed as such is left alone
}

TEST(FolderScan, FoldersAndFilesWithoutPermissionAreCountedAsSkipped) {
  if (::geteuid() == 0) GTEST_SKIP() << "the super-user reads them anyway";
  test::TempDir dir;
  write(dir.path() / "closed" / "leak.txt", kKey);
  write(dir.path() / "secret.txt", kKey);
  write(dir.path() / "open.txt", "x");
  fs::permissions(dir.path() / "closed", fs::perms::none);
  fs::permissions(dir.path() / "secret.txt", fs::perms::none);
  const ScanResult result = scan(dir.path());
  fs::permissions(dir.path() / "closed", fs::perms::owner_all);
  EXPECT_TRUE(result.hits.empty());
  EXPECT_EQ(result.files_scanned, 1u);
  EXPECT_EQ(result.skipped, 2u);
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

  // The system would take a name only up to its NUL byte: ~/projects is not what was asked for.
  for (const std::string& dir : {std::string("~/projects\0/etc", 15), std::string("\0", 1),
                                 h + std::string("/projects\0", 10)}) {
    EXPECT_EQ(resolve_scan_root(dir).error(), "a folder name can't contain a NUL byte");
  }

  // USERPROFILE stands in for a HOME that is not set, never for an empty or relative one.
  ::setenv("USERPROFILE", h.c_str(), 1);
  for (const char* unusable : {"", "relative"}) {
    ::setenv("HOME", unusable, 1);
    EXPECT_EQ(resolve_scan_root("").error(), "no home folder") << unusable;
    EXPECT_EQ(resolve_scan_root("~/projects").error(), "that folder doesn't exist") << unusable;
  }
  ::unsetenv("HOME");
  EXPECT_EQ(resolve_scan_root("~/projects")->string(), h + "/projects");
  ::unsetenv("USERPROFILE");
  EXPECT_EQ(resolve_scan_root("").error(), "no home folder");
  EXPECT_EQ(resolve_scan_root("~").error(), "that folder doesn't exist");
  ::setenv("HOME", old_home.c_str(), 1);
}

}  // namespace
}  // namespace fv
