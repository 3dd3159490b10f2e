/*
 * Runs the file helpers against real files: bounded reads, atomic replacement, flushing,
 * owner-only folders, the lookup of the home folder and the keeping of damaged files. The file
 * tests work in a temporary folder of their own and compare content, mode bits, inodes and error
 * texts with what the helpers should leave there. A read has three outcomes that are kept apart:
 * an error, success without a value for a missing file, and success with the bytes. The writers
 * fill a temporary name beside the target and then rename it, so many checks look at both names.
 * The home folder tests change the environment of the whole process, which later code in the same
 * process could see if it were not put back.
 */
#include "src/base/files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/no_hard_links.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace fv {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;

// Small, so that files at and over the limit cost nothing to make: 64 bytes still pass and 65 are
// refused. The tail tests use it as the length of the tail.
constexpr std::size_t kLimit = 64;

// Gives the error of a read that has to fail. EXPECT_FALSE notes a failure but does not stop the
// test, so a read that succeeded gives "<read>" instead, which then differs from the expected
// message as well.
template <typename T>
std::string error_of(const Result<T, std::string>& read) {
  EXPECT_FALSE(read.ok());
  return read.ok() ? std::string("<read>") : read.error();
}

TEST(ReadRegularFile, MissingFileIsNoneAndAFileIsItsBytes) {
  TempDir tmp;
  // The Result is ok and the optional inside it is empty, so a caller can tell a file that is not
  // there from one that could not be read.
  const auto missing = read_regular_file(tmp.path() / "nope", kLimit);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());

  write_text(tmp.path() / "text", "h\xC3\xA9llo");
  const auto text = read_regular_file(tmp.path() / "text", kLimit);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(**text, "h\xC3\xA9llo");

  // Bytes, whatever they hold: what they must be is the caller's rule.
  write_text(tmp.path() / "binary", std::string("a\xC3(\0z", 5));
  const auto binary = read_regular_file(tmp.path() / "binary", kLimit);
  ASSERT_TRUE(binary.ok());
  // The length 5 is spelled out because the text holds a NUL: built from the literal alone, the
  // string would end before the "z".
  EXPECT_EQ(**binary, std::string("a\xC3(\0z", 5));

  write_text(tmp.path() / "empty", "");
  // An empty file has a value, the empty string, and so differs from a missing one.
  const auto empty = read_regular_file(tmp.path() / "empty", kLimit);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(**empty, "");
}

TEST(ReadRegularFile, OnlyARegularFileIsRead) {
  TempDir tmp;
  // A pipe without a writer would hold an ordinary open (or read) for ever.
  ASSERT_EQ(::mkfifo((tmp.path() / "fifo").c_str(), 0600), 0);
  fs::create_directory(tmp.path() / "folder");
  // The kind of the file decides, not its content: /dev/null would read as empty and /dev/zero
  // would never end. The messages name only the last part of the path, and a folder gets the
  // system's own EISDIR text instead.
  const std::pair<fs::path, std::string> cases[] = {
      {tmp.path() / "fifo", "fifo is not a regular file — refusing to read it"},
      {tmp.path() / "folder", os_error_text(EISDIR)},
      {"/dev/zero", "zero is not a regular file — refusing to read it"},
      {"/dev/null", "null is not a regular file — refusing to read it"},
  };
  for (const auto& [path, message] : cases) {
    EXPECT_EQ(error_of(read_regular_file(path, kLimit)), message) << path;
  }
}

TEST(ReadRegularFile, ALinkInTheLastPlaceIsNeverFollowed) {
  TempDir tmp;
  write_text(tmp.path() / "real", "real");
  ASSERT_EQ(::mkfifo((tmp.path() / "fifo").c_str(), 0600), 0);
  // Four kinds of target, one message: the link itself is judged, not what it points to. So the
  // dangling link is an error too and does not count as a missing file.
  const std::pair<const char*, fs::path> links[] = {
      {"to-file", tmp.path() / "real"},
      {"to-zero", "/dev/zero"},
      {"to-fifo", tmp.path() / "fifo"},
      {"dangling", tmp.path() / "nothing"},
  };
  for (const auto& [name, target] : links) {
    fs::create_symlink(target, tmp.path() / name);
    EXPECT_EQ(error_of(read_regular_file(tmp.path() / name, kLimit)),
              std::string(name) + " is a symbolic link — refusing to follow it");
  }
  // A linked folder higher up the path is the operator's own arrangement and is followed.
  fs::create_directory(tmp.path() / "folder");
  write_text(tmp.path() / "folder" / "file", "inside");
  fs::create_directory_symlink(tmp.path() / "folder", tmp.path() / "linked-folder");
  const auto inside = read_regular_file(tmp.path() / "linked-folder" / "file", kLimit);
  ASSERT_TRUE(inside.ok()) << inside.error();
  EXPECT_EQ(**inside, "inside");
}

TEST(ReadRegularFile, AFileOverItsLimitIsRefusedBeforeItIsRead) {
  TempDir tmp;
  write_text(tmp.path() / "full", std::string(kLimit, 'x'));
  const auto full = read_regular_file(tmp.path() / "full", kLimit);
  ASSERT_TRUE(full.ok());
  EXPECT_EQ((*full)->size(), kLimit);

  write_text(tmp.path() / "over", std::string(kLimit + 1, 'x'));
  EXPECT_EQ(error_of(read_regular_file(tmp.path() / "over", kLimit)),
            "over is larger than 64 bytes — refusing to read it");

  // 300 MB that take no room on disk: refused by its size alone, never read into memory.
  const fs::path huge = tmp.path() / "huge";
  write_text(huge, "");
  ASSERT_EQ(::truncate(huge.c_str(), 300LL * 1000 * 1000), 0);
  // Another limit than kLimit, which shows that the message prints the limit it was given.
  EXPECT_EQ(error_of(read_regular_file(huge, 262144)),
            "huge is larger than 262144 bytes — refusing to read it");
}

TEST(ReadRegularFile, OtherFailuresAreTheSystemsReason) {
  TempDir tmp;
  write_text(tmp.path() / "file", "x");
  // A path below a regular file does not count as missing: ENOTDIR is an error, while the plain
  // absent name above gave an empty optional.
  EXPECT_EQ(error_of(read_regular_file(tmp.path() / "file" / "below", kLimit)),
            os_error_text(ENOTDIR));
}

// The end of a long file, read by the same rules as a whole one.
TEST(ReadRegularFileTail, TheLastBytesOrTheWholeFile) {
  TempDir tmp;
  const auto missing = read_regular_file_tail(tmp.path() / "nope", kLimit);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());

  // The flag tells whether something was cut off. Exactly 64 bytes are still the whole file; of 10
  // + 64 = 74 bytes the first 10 are dropped and the flag is false.
  const struct {
    std::string text;
    std::string tail;
    bool whole;
  } cases[] = {
      {"", "", true},
      {"short\n", "short\n", true},
      {std::string(kLimit, 'x'), std::string(kLimit, 'x'), true},
      {"0123456789" + std::string(kLimit, 'y'), std::string(kLimit, 'y'), false},
  };
  for (const auto& c : cases) {
    write_text(tmp.path() / "log", c.text);
    const auto tail = read_regular_file_tail(tmp.path() / "log", kLimit);
    ASSERT_TRUE(tail.ok() && *tail) << c.text;
    EXPECT_EQ((*tail)->bytes, c.tail);
    EXPECT_EQ((*tail)->whole, c.whole) << c.text;
  }

  // 300 MB that take no room on disk: only the end is read.
  const fs::path huge = tmp.path() / "huge";
  write_text(huge, "");
  ASSERT_EQ(::truncate(huge.c_str(), 300LL * 1000 * 1000), 0);
  {
    // O_APPEND puts the four bytes behind the hole, at offset 300,000,000, so the file has real
    // content only at its very end.
    const int fd = ::open(huge.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "end\n", 4), 4);
    ::close(fd);
  }
  const auto tail = read_regular_file_tail(huge, kLimit);
  ASSERT_TRUE(tail.ok() && *tail);
  // The last 64 bytes are 60 NULs from the hole and then the 4 bytes written.
  EXPECT_EQ((*tail)->bytes, std::string(kLimit - 4, '\0') + "end\n");
  EXPECT_FALSE((*tail)->whole);
}

TEST(ReadRegularFileTail, RefusesWhatAWholeReadRefuses) {
  TempDir tmp;
  ASSERT_EQ(::mkfifo((tmp.path() / "fifo").c_str(), 0600), 0);
  fs::create_directory(tmp.path() / "folder");
  write_text(tmp.path() / "real", "real");
  fs::create_symlink(tmp.path() / "real", tmp.path() / "link");
  write_text(tmp.path() / "file", "x");
  // The same messages as from read_regular_file. Only size is no reason to refuse here, since a
  // file over the limit is the normal case for a tail.
  const std::pair<fs::path, std::string> cases[] = {
      {tmp.path() / "fifo", "fifo is not a regular file — refusing to read it"},
      {tmp.path() / "folder", os_error_text(EISDIR)},
      {"/dev/zero", "zero is not a regular file — refusing to read it"},
      {tmp.path() / "link", "link is a symbolic link — refusing to follow it"},
      {tmp.path() / "file" / "below", os_error_text(ENOTDIR)},
  };
  for (const auto& [path, message] : cases) {
    EXPECT_EQ(error_of(read_regular_file_tail(path, kLimit)), message) << path;
  }
}

// --- replacing a file ----------------------------------------------------------------------

mode_t mode_of(const fs::path& path) {
  // lstat describes a link itself, so a link standing where a file should be shows up in the type
  // bits. The result holds type and permissions together, which is why callers mask it with 07777
  // or ask S_ISREG.
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode;
}

// One way of naming the temporary file: the target, the name expected beside it and the writer
// that uses it. The name has to match what the writer really does, or the check that nothing is
// left behind would look at a name that was never used.
struct TmpNaming {
  const char* target;
  const char* tmp;
  Result<void, std::string> (*write)(const fs::path&, std::string_view);
};

// The writer is also called with a third argument, a check before the rename. This wrapper gives
// it the two-argument shape that the function pointer in TmpNaming needs.
Result<void, std::string> appending_tmp(const fs::path& path, std::string_view bytes) {
  return write_file_atomic_appending_tmp(path, bytes);
}

// write_file_atomic swaps the extension, so accounts.txt goes through accounts.tmp; the other
// writer appends, so apikey-vault.fvv goes through apikey-vault.fvv.tmp.
const TmpNaming kNamings[] = {
    {"accounts.txt", "accounts.tmp", write_file_atomic},
    {"apikey-vault.fvv", "apikey-vault.fvv.tmp", appending_tmp},
    {"apikey-expiry.json", "apikey-expiry.json.tmp", appending_tmp},
};

TEST(WriteFileAtomic, ReplacesTheFileOwnerOnlyAndLeavesNoTemporaryFile) {
  for (const TmpNaming& naming : kNamings) {
    TempDir tmp;
    const fs::path target = tmp.path() / naming.target;
    write_text(target, "old");
    ASSERT_TRUE(naming.write(target, "new").ok()) << naming.target;
    EXPECT_EQ(read_text(target), "new");
    // The rename puts a new file in the old one's place, so the mode is that of the temporary file
    // and not what the old target had.
    EXPECT_EQ(mode_of(target) & 07777, 0600u);
    // symlink_status does not follow links. Plain exists would call a dangling link absent, and
    // one left at this name would go unnoticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path() / naming.tmp)));
  }
}

TEST(WriteFileAtomic, ALinkPlantedAtTheTemporaryNameIsNeverWrittenThrough) {
  for (const TmpNaming& naming : kNamings) {
    TempDir tmp;
    const fs::path target = tmp.path() / naming.target;
    const fs::path victim = tmp.path() / "victim";
    write_text(victim, "victim's own");
    ::chmod(victim.c_str(), 0644);
    fs::create_symlink(victim, tmp.path() / naming.tmp);

    ASSERT_TRUE(naming.write(target, "secret bytes").ok()) << naming.target;
    EXPECT_EQ(read_text(target), "secret bytes");
    // A rename moves a link as a link. Had the writer opened the planted one, the bytes would be
    // in the victim and the target would now be a link to it.
    EXPECT_TRUE(S_ISREG(mode_of(target)));
    EXPECT_EQ(mode_of(target) & 07777, 0600u);
    EXPECT_EQ(read_text(victim), "victim's own") << naming.target;
    // The victim started as 0644, so a chmod to 0600 that went through the link would show here.
    EXPECT_EQ(mode_of(victim) & 07777, 0644u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path() / naming.tmp)));

    // A dangling link: nothing may be created where it points.
    fs::remove(tmp.path() / naming.tmp);
    fs::create_symlink(tmp.path() / "made-through-link", tmp.path() / naming.tmp);
    ASSERT_TRUE(naming.write(target, "again").ok()) << naming.target;
    EXPECT_EQ(read_text(target), "again");
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path() / "made-through-link")));
  }
}

TEST(WriteFileAtomic, ALeftoverTemporaryFileIsReplacedNotReused) {
  TempDir tmp;
  const fs::path target = tmp.path() / "apikey-vault.fvv";
  const fs::path leftover = tmp.path() / "apikey-vault.fvv.tmp";
  // The text is longer than "new", so writing over it without truncation would leave its end
  // behind. The mode 0666 set next would also outlive a reuse, because open applies its mode only
  // to a file it creates.
  write_text(leftover, "a much longer leftover from an earlier crash");
  ::chmod(leftover.c_str(), 0666);
  // A second name for the leftover: whoever holds it must not see the new bytes.
  ASSERT_EQ(::link(leftover.c_str(), (tmp.path() / "other-name").c_str()), 0);
  ASSERT_TRUE(write_file_atomic_appending_tmp(target, "new").ok());
  EXPECT_EQ(read_text(target), "new");
  EXPECT_EQ(mode_of(target) & 07777, 0600u);
  // The old bytes are still there under the second name, so the leftover was unlinked and a fresh
  // file made. Truncating it would have changed both names, which share one inode.
  EXPECT_EQ(read_text(tmp.path() / "other-name"), "a much longer leftover from an earlier crash");
}

// The last word before the rename comes once the new file is whole and flushed: a target swapped
// in up to that moment is seen, and a refusal leaves it as it stands.
TEST(WriteFileAtomic, TheCheckBeforeTheRenameComesAfterTheFlushAndARefusalKeepsTheTarget) {
  TempDir tmp;
  const fs::path target = tmp.path() / "apikey-vault.fvv";
  const fs::path temporary = tmp.path() / "apikey-vault.fvv.tmp";
  write_text(target, "old");
  int checks = 0;
  // The callback looks at the folder at the moment between writing and renaming: the new bytes are
  // complete under the temporary name, already owner-only, while the target still holds the old
  // ones.
  const auto refused = write_file_atomic_appending_tmp(target, "new", [&] {
    ++checks;
    EXPECT_EQ(read_text(temporary), "new");
    EXPECT_EQ(mode_of(temporary) & 07777, 0600u);
    EXPECT_EQ(read_text(target), "old");
    write_text(target, "theirs");  // a sync tool's copy arrives
    return Result<void, std::string>(fail(std::string("not ours any more")));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "not ours any more");
  // The check is asked once for a write. Its refusal comes back word for word, the temporary file
  // is removed, and the content that arrived during the check stays.
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(read_text(target), "theirs");
  EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));

  ASSERT_TRUE(write_file_atomic_appending_tmp(target, "new", [&] {
    ++checks;
    return Result<void, std::string>();
  }));
  EXPECT_EQ(checks, 2);
  EXPECT_EQ(read_text(target), "new");

  // Nothing to ask about when the new file could not be made.
  fs::create_directory(temporary);
  const auto failed = write_file_atomic_appending_tmp(target, "newer", [&] {
    ++checks;
    return Result<void, std::string>();
  });
  EXPECT_EQ(failed.error(), os_error_text(EISDIR));
  EXPECT_EQ(checks, 2);
  EXPECT_EQ(read_text(target), "new");
}

TEST(WriteFileAtomic, AFolderAtTheTemporaryNameFailsAndLeavesTheTargetAlone) {
  TempDir tmp;
  const fs::path target = tmp.path() / "baselines.json";
  write_text(target, "old");
  // The temporary name for baselines.json is baselines.tmp. The folder there must be neither
  // removed nor renamed over the target, so the write can only fail.
  fs::create_directory(tmp.path() / "baselines.tmp");
  const auto written = write_file_atomic(target, "new");
  ASSERT_FALSE(written.ok());
  EXPECT_FALSE(written.error().empty());
  EXPECT_EQ(read_text(target), "old");
  EXPECT_TRUE(fs::is_directory(tmp.path() / "baselines.tmp"));
}

// --- flushing and folders ------------------------------------------------------------------

TEST(Flush, FullFlushOfAFileAndOfNothing) {
  TempDir tmp;
  const int fd = ::open((tmp.path() / "f").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "x", 1), 1);
  EXPECT_TRUE(full_flush(fd));
  ::close(fd);
  // The number is used again right after the close, before another open can be given it; a reused
  // number would flush some other file and succeed.
  EXPECT_FALSE(full_flush(fd));  // closed
}

TEST(Flush, FlushFolder) {
  TempDir tmp;
  EXPECT_TRUE(flush_folder(tmp.path()));
  // flush_folder gives only a bool and leaves the reason in errno. Clearing it first keeps an
  // older value from passing as the ENOENT expected here, and it has to be read before another
  // call can change it.
  errno = 0;
  EXPECT_FALSE(flush_folder(tmp.path() / "missing"));
  EXPECT_EQ(errno, ENOENT);
  write_text(tmp.path() / "file", "x");
  // A path that names a regular file is refused and not simply opened and flushed.
  EXPECT_FALSE(flush_folder(tmp.path() / "file"));
  EXPECT_EQ(errno, ENOTDIR);
}

TEST(OwnerOnlyFolders, EveryFolderMadeIsTheOwnersAloneAndAFolderThereIsLeftAlone) {
  TempDir tmp;
  const fs::path top = tmp.path() / "Library" / "Application Support" / "ferrovantis";
  ASSERT_TRUE(create_owner_only_folders(top / "testnet").ok());
  // One call made four levels. Each is checked, since setting the mode on the last folder alone
  // would leave its parents as open as the umask allows.
  for (const fs::path& folder :
       {tmp.path() / "Library", tmp.path() / "Library" / "Application Support", top,
        top / "testnet"}) {
    EXPECT_EQ(mode_of(folder) & 07777, 0700u) << folder;
  }

  fs::create_directory(tmp.path() / "open");
  ::chmod((tmp.path() / "open").c_str(), 0755);
  // A folder that is already there keeps its 0755: this helper sets modes only on what it makes,
  // and narrowing is left to make_folder_owner_only.
  ASSERT_TRUE(create_owner_only_folders(tmp.path() / "open").ok());
  EXPECT_EQ(mode_of(tmp.path() / "open") & 07777, 0755u);
  // The trailing slash gives the path an empty last part; "inner" must still be made, and made
  // 0700.
  ASSERT_TRUE(create_owner_only_folders(tmp.path() / "open" / "inner/").ok());
  EXPECT_EQ(mode_of(tmp.path() / "open" / "inner") & 07777, 0700u);

  // A link to a folder is a folder there.
  fs::create_directory_symlink(tmp.path() / "open", tmp.path() / "link");
  // The step before made open/inner, so this path leads through the link to a folder that exists.
  EXPECT_TRUE(create_owner_only_folders(tmp.path() / "link" / "inner").ok());

  write_text(tmp.path() / "file", "x");
  const auto over_a_file = create_owner_only_folders(tmp.path() / "file");
  ASSERT_FALSE(over_a_file.ok());
  EXPECT_EQ(over_a_file.error(), os_error_text(EEXIST));
  // EEXIST and not ENOTDIR: what is reported is the regular file standing where a parent folder is
  // needed.
  const auto under_a_file = create_owner_only_folders(tmp.path() / "file" / "inner");
  ASSERT_FALSE(under_a_file.ok());
  EXPECT_EQ(under_a_file.error(), os_error_text(EEXIST));
}

TEST(OwnerOnlyFolders, AnOpenFolderLosesGroupAndOtherAccessAndNothingElse) {
  TempDir tmp;
  // The result is the old mode without the bits 077: 0755 becomes 0700, and 02775 becomes 02700
  // with its setgid bit kept. The owner's bits are never added to, so 0555 gives 0500 and not
  // 0700.
  const std::pair<mode_t, mode_t> cases[] = {
      {0755, 0700},   {0777, 0700},   {0750, 0700},
      {0700, 0700},   {0555, 0500},  // read-only stays read-only
      {02775, 02700}, {01777, 01700}, {0000, 0000},
  };
  for (const auto& [before, after] : cases) {
    // The folder's name is the mode in decimal, so 0755 gives "493". The modes in the table
    // differ, and so do the names.
    const fs::path folder = tmp.path() / std::to_string(before);
    fs::create_directory(folder);
    // The mode is set by chmod because the umask would take bits away from one given at creation.
    ASSERT_EQ(::chmod(folder.c_str(), before), 0);
    EXPECT_TRUE(make_folder_owner_only(folder).ok()) << std::oct << before;
    EXPECT_EQ(mode_of(folder) & 07777, after) << std::oct << before;
  }

  // Where there is no folder to narrow, the call succeeds and changes nothing: for a missing path,
  // a regular file and a path below a file.
  EXPECT_TRUE(make_folder_owner_only(tmp.path() / "missing").ok());
  write_text(tmp.path() / "file", "x");
  ::chmod((tmp.path() / "file").c_str(), 0644);
  EXPECT_TRUE(make_folder_owner_only(tmp.path() / "file").ok());
  EXPECT_EQ(mode_of(tmp.path() / "file") & 07777, 0644u) << "only a folder is changed";
  EXPECT_TRUE(make_folder_owner_only(tmp.path() / "file" / "inner").ok());
}

TEST(DataDir, FollowsHome) {
  {
    test::ScopedEnv home("HOME", "/home/op");
    EXPECT_EQ(data_dir(), fs::path("/home/op/Library/Application Support/ferrovantis"));
  }
  {
    test::ScopedEnv home("HOME", "");
    EXPECT_FALSE(data_dir().has_value());
  }
  {
    test::ScopedEnv home("HOME", "op");
    EXPECT_FALSE(data_dir().has_value());
  }
  test::ScopedEnv home("HOME", nullptr);
  // data_dir goes by HOME alone. An unset HOME is not replaced by USERPROFILE here, unlike in
  // home_folder_or_user_profile.
  test::ScopedEnv profile("USERPROFILE", "/home/profile");
  EXPECT_FALSE(data_dir().has_value());
}

// An unusable HOME is no home folder, and USERPROFILE stands in only for a HOME not set at all.
TEST(HomeFolder, OnlyAnAbsolutePathIsAHomeFolder) {
  // Each row has two answers, one per function. They differ only where HOME is unset and
  // USERPROFILE is absolute; an empty or relative HOME blocks the fallback. "~/op" counts as
  // relative, since the tilde is not expanded. A null pointer stands for a variable that is not
  // set.
  const struct {
    const char* home;
    const char* profile;
    std::optional<fs::path> home_folder;
    std::optional<fs::path> or_user_profile;
  } cases[] = {
      {"/home/op", "/home/profile", fs::path("/home/op"), fs::path("/home/op")},
      {"/", nullptr, fs::path("/"), fs::path("/")},
      {"", "/home/profile", std::nullopt, std::nullopt},
      {"op", "/home/profile", std::nullopt, std::nullopt},
      {"./op", nullptr, std::nullopt, std::nullopt},
      {"~/op", nullptr, std::nullopt, std::nullopt},
      {nullptr, "/home/profile", std::nullopt, fs::path("/home/profile")},
      {nullptr, "", std::nullopt, std::nullopt},
      {nullptr, "profile", std::nullopt, std::nullopt},
      {nullptr, nullptr, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const test::ScopedEnv home("HOME", c.home);
    const test::ScopedEnv profile("USERPROFILE", c.profile);
    // A null pointer must not reach std::string, so an unset variable is written out as "(unset)".
    const std::string what = std::string("HOME=") + (c.home ? c.home : "(unset)") +
                             " USERPROFILE=" + (c.profile ? c.profile : "(unset)");
    EXPECT_EQ(home_folder(), c.home_folder) << what;
    EXPECT_EQ(home_folder_or_user_profile(), c.or_user_profile) << what;
  }
}

// --- keeping a damaged file aside ------------------------------------------------------------

std::vector<std::string> names_in(const fs::path& folder) {
  // The order of a directory_iterator is unspecified, so the names are sorted. Callers compare the
  // full list, and a single stray file makes them fail.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

struct stat stat_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

// The damaged file stays where it is, and a second name keeps it: a hard link to the very same
// file, found again rather than made anew while it still stands there.
TEST(KeepDamagedCopy, ASecondNameBesideAFileThatStaysInPlace) {
  TempDir tmp;
  const fs::path file = tmp.path() / "list.json";
  write_text(file, "first");
  const auto first = keep_damaged_copy(file);
  ASSERT_TRUE(first) << first.error();
  // What follows "list.json" in the new name. Only its start is fixed, because the rest depends on
  // when the test runs.
  const std::string stamp = first->filename().string().substr(std::string("list.json").size());
  ASSERT_TRUE(stamp.starts_with(".damaged-")) << stamp;
  EXPECT_EQ(read_text(file), "first");
  // Equal inode numbers show that the second name is a hard link and not a copy.
  EXPECT_EQ(stat_of(*first).st_ino, stat_of(file).st_ino);
  EXPECT_EQ(keep_damaged_copy(file).value(), *first) << "named again, not made again";

  // Other damage in the same second: the taken names are passed over, never replaced.
  fs::remove(file);
  // The file was removed first because both names share one inode: writing into it in place would
  // have changed the kept copy too. Now the old bytes live on under the first name only.
  write_text(file, "second");
  const auto second = keep_damaged_copy(file);
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(*second, *first);
  EXPECT_EQ(read_text(*first), "first");
  EXPECT_EQ(read_text(*second), "second");
  // The suffix "-2" is needed only if both copies fall into the same second. If the clock has
  // moved on, the second name has a stamp of its own and there is nothing to compare.
  if (second->filename().string().starts_with(first->filename().string())) {
    EXPECT_EQ(second->filename().string(), first->filename().string() + "-2");
  }

  // A link is kept as a link, never followed.
  fs::remove(file);
  write_text(tmp.path() / "target", "target");
  fs::create_symlink(tmp.path() / "target", file);
  const auto link = keep_damaged_copy(file);
  ASSERT_TRUE(link) << link.error();
  EXPECT_TRUE(fs::is_symlink(*link));
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(read_text(tmp.path() / "target"), "target");
}

// Where no hard link can be made, a regular file is copied: owner-only, byte for byte, and the
// same bytes are named again rather than copied again. A folder can be neither linked nor copied,
// and stays where it is until it is moved.
TEST(KeepDamagedCopy, WithoutHardLinksAFlushedCopyAndTheFileInPlace) {
  TempDir tmp;
  const fs::path file = tmp.path() / "list.json";
  // With the digits of 0 to 4999 this comes to 18,898 bytes, with a NUL at index 7, so a copy that
  // stops at a NUL or after a small block falls short.
  std::string bytes("damaged\0", 8);
  for (int i = 0; i < 5000; ++i) bytes += std::to_string(i);
  write_text(file, bytes);
  ::chmod(file.c_str(), 0644);
  // The results start as failures, so a block that never ran cannot pass for a success in the
  // checks further down.
  Result<fs::path, std::string> first = fail(std::string("not run"));
  Result<fs::path, std::string> again = fail(std::string("not run"));
  Result<fs::path, std::string> folder = fail(std::string("not run"));
  const fs::path dir = tmp.path() / "dir.json";
  fs::create_directories(dir / "inside");
  ASSERT_TRUE(test::without_hard_links([&] {
    // Proves that hard links really fail in here; otherwise the copy path would not be the one
    // under test.
    ASSERT_NE(::link(file.c_str(), (tmp.path() / "probe").c_str()), 0);
    first = keep_damaged_copy(file);
    again = keep_damaged_copy(file);
    folder = keep_damaged_copy(dir);
  }));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(read_text(file), bytes);
  EXPECT_EQ(read_text(*first), bytes);
  EXPECT_NE(stat_of(*first).st_ino, stat_of(file).st_ino);
  EXPECT_EQ(stat_of(*first).st_mode & 07777, 0600u);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(folder.error(), os_error_text(EPERM));
  EXPECT_TRUE(fs::is_directory(dir / "inside"));
  // The full listing shows that the second call made no further copy and that no temporary file
  // stayed behind.
  EXPECT_EQ(names_in(tmp.path()),
            (std::vector<std::string>{"dir.json", "list.json", first->filename().string()}));

  // Moved only when asked, to the name given.
  const fs::path aside = damaged_file_name(dir);
  // damaged_file_name only works out a name; the folder leaves its place with this call, which
  // takes the name from its caller.
  ASSERT_TRUE(move_damaged_file_aside(dir, aside));
  EXPECT_TRUE(fs::is_directory(aside / "inside"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir)));
}

TEST(KeepDamagedCopy, AFileThatCannotBeKeptStaysAsItIs) {
  TempDir tmp;
  EXPECT_EQ(keep_damaged_copy(tmp.path() / "missing").error(), os_error_text(ENOENT));
  // A name that leaves no room for the suffix.
  const fs::path file = tmp.path() / std::string(250, 'n');
  // 250 characters fit the usual limit of 255 for a name, but ".damaged-" alone adds 9 and makes
  // 259.
  write_text(file, "kept");
  EXPECT_EQ(keep_damaged_copy(file).error(), os_error_text(ENAMETOOLONG));
  EXPECT_EQ(move_damaged_file_aside(file, damaged_file_name(file)).error(),
            os_error_text(ENAMETOOLONG));
  EXPECT_EQ(read_text(file), "kept");
  // Neither failed attempt left anything beside the file.
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{file.filename().string()});
}

}  // namespace
}  // namespace fv
