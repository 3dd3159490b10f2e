/*
 * Follows an update answer from version text to reply: the text becomes a list of numbers, the
 * list is compared with the running version, and a JSON reply offers a page only if it lies under
 * an allowed prefix. The network is replaced by a ManifestFetcher that counts its calls, so the
 * tests see both what was answered and whether a request was made. UpdateCheck adds a kept answer
 * and a single fetch at a time; it takes the time as an argument, so hours pass here without
 * waiting. A marker entry in the folder stops the check before any request.
 */
#include "src/main/update_check.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace fv {
namespace {

using Version = std::vector<std::uint64_t>;

TEST(ParseVersion, AcceptsOneToFourNumericParts) {
  // Blanks and leading lower-case v's are dropped, and so is everything from the first + or -,
  // which makes "0.1.5-rc1" equal to 0.1.5 and leaves "+1" with nothing to read. Each part must be
  // present and fit 64 bits. Five parts are refused, not cut to four.
  const std::pair<const char*, std::optional<Version>> cases[] = {
      {"0.1.5", Version{0, 1, 5}},
      {" v0.1.5 ", Version{0, 1, 5}},
      {"vv1", Version{1}},
      {"0.1.5+build7", Version{0, 1, 5}},
      {"0.1.5-rc1", Version{0, 1, 5}},
      {"1.2.3.4", Version{1, 2, 3, 4}},
      {"18446744073709551615", Version{UINT64_MAX}},
      {"1.2.3.4.5", std::nullopt},
      {"0..5", std::nullopt},
      {"0.1.x", std::nullopt},
      {"", std::nullopt},
      {"V1.0", std::nullopt},
      {"1.", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"+1", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_version(text), expected) << text;
}

TEST(VersionOrder, ShorterListPaddedWithZeros) {
  // Missing parts count as zero: {0, 2} is read as 0.2.0 and wins at the second part, while {0, 1,
  // 4, 0} equals 0.1.4 and is not newer.
  const Version current{0, 1, 4};
  EXPECT_TRUE(version_is_newer({0, 1, 5}, current));
  EXPECT_TRUE(version_is_newer({0, 2}, current));
  EXPECT_FALSE(version_is_newer({0, 1, 4, 0}, current));
  EXPECT_FALSE(version_is_newer({0, 1, 4}, current));
  EXPECT_FALSE(version_is_newer({0, 1}, current));
  EXPECT_TRUE(version_is_newer({0, 1, 4, 1}, current));
}

// Gives each test an empty folder of its own, named after the process and the test, so marker
// entries from one test or a parallel run cannot switch off another's check. The folder is cleared
// before use as well, in case an aborted run left one with the same name.
class UpdateReply : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("fv-update-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::string reply_for(const std::string& manifest_text) {
    // Text that does not parse becomes a failed fetch instead of an exception. The call is counted
    // first, so failed fetches show in fetches_ too.
    ManifestFetcher fetch = [&]() -> Result<nlohmann::json, std::string> {
      ++fetches_;
      auto parsed = nlohmann::json::parse(manifest_text, nullptr, false);
      if (parsed.is_discarded()) return fail(std::string("unreadable response"));
      return parsed;
    };
    return update_reply(folder_, fetch, kPrefix);
  }

  // The closing slash ends the prefix at the host name, so a longer host name that merely begins
  // the same way does not match.
  static constexpr std::string_view kPrefix = "https://maker.example/";
  std::filesystem::path folder_;
  int fetches_ = 0;
};

// The running version is part of this text and of the manifests chosen as newer, so raising it
// means adjusting them. The replies are compared as text, with the keys in alphabetical order.
constexpr const char* kNotAvailable = R"({"available":false,"current":"0.1.4"})";

TEST_F(UpdateReply, NewerVersionOnAnAcceptablePage) {
  // The version is given back as the manifest wrote it, prefix and suffix included, although the
  // comparison used 0.1.5.
  EXPECT_EQ(
      reply_for(R"({"ferrovantis":{"version":"v0.1.5-rc1","page":"https://maker.example/dl"}})"),
      R"({"available":true,"current":"0.1.4","page":"https://maker.example/dl","version":"v0.1.5-rc1"})");
}

TEST_F(UpdateReply, EverythingElseIsNotAvailable) {
  // Each row fails for its own reason: same version, other host, http, too many parts, a version
  // that is not a string, a missing entry, a list at the top, and no JSON. None of them shows in
  // the reply.
  for (const char* manifest : {
           R"({"ferrovantis":{"version":"0.1.4","page":"https://maker.example/dl"}})",
           R"({"ferrovantis":{"version":"0.2","page":"https://other.example/dl"}})",
           R"({"ferrovantis":{"version":"0.2","page":"http://maker.example/dl"}})",
           R"({"ferrovantis":{"version":"1.2.3.4.5","page":"https://maker.example/dl"}})",
           R"({"ferrovantis":{"version":5,"page":"https://maker.example/dl"}})",
           R"({"other":{"version":"0.2","page":"https://maker.example/dl"}})",
           R"([1,2])",
           "not json",
       }) {
    EXPECT_EQ(reply_for(manifest), kNotAvailable) << manifest;
  }
}

TEST_F(UpdateReply, MarkerFileOrFolderStopsTheRequest) {
  const std::string newer =
      R"({"ferrovantis":{"version":"0.2","page":"https://maker.example/dl"}})";
  std::ofstream(folder_ / "no-update-check") << "";
  EXPECT_EQ(reply_for(newer), kNotAvailable);
  std::filesystem::remove(folder_ / "no-update-check");
  std::filesystem::create_directory(folder_ / "no-update-check");
  EXPECT_EQ(reply_for(newer), kNotAvailable);
  // The reply alone cannot tell a stopped check from a failed one; the count of zero does.
  EXPECT_EQ(fetches_, 0);

  // Only a marker directly in the given folder counts, so one in its testnet subfolder leaves the
  // check on.
  std::filesystem::remove(folder_ / "no-update-check");
  std::filesystem::create_directory(folder_ / "testnet");
  std::ofstream(folder_ / "testnet" / "no-update-check") << "";
  EXPECT_NE(reply_for(newer), kNotAvailable);
  EXPECT_EQ(fetches_, 1);
}

TEST_F(UpdateReply, DanglingMarkerLinkDoesNotCount) {
  // The target is never created, so a test for existence that follows links finds nothing.
  std::filesystem::create_symlink(folder_ / "nowhere", folder_ / "no-update-check");
  reply_for("{}");
  EXPECT_EQ(fetches_, 1);
}

// The last answer is given again for a while: an hour after a fetch that answered, five minutes
// after one that failed.
TEST_F(UpdateReply, AnswerIsKeptForAWhile) {
  const std::string newer =
      R"({"ferrovantis":{"version":"0.2","page":"https://maker.example/dl"}})";
  bool reachable = true;
  const ManifestFetcher fetch = [&]() -> Result<nlohmann::json, std::string> {
    ++fetches_;
    if (!reachable) return fail(std::string("no connection"));
    return nlohmann::json::parse(newer);
  };
  using std::chrono::minutes;
  // An arbitrary fixed starting point: only the differences between the times passed in matter.
  const UpdateCheck::Clock::time_point start{};
  UpdateCheck check;
  const std::string first = check.reply(folder_, fetch, kPrefix, start);
  EXPECT_NE(first, kNotAvailable);
  EXPECT_EQ(check.reply(folder_, fetch, kPrefix, start), first);
  reachable = false;
  // The fetcher would fail by now, so getting the first answer again proves that it was not
  // called.
  EXPECT_EQ(check.reply(folder_, fetch, kPrefix, start + minutes(59)), first);
  EXPECT_EQ(fetches_, 1);

  // At exactly 60 minutes the answer has expired. The failed fetch replaces it; the older good
  // answer is not brought back.
  EXPECT_EQ(check.reply(folder_, fetch, kPrefix, start + minutes(60)), kNotAvailable);
  EXPECT_EQ(fetches_, 2);
  reachable = true;
  // The failure from minute 60 is kept until minute 65, so at 64 the reply is unchanged although a
  // fetch would succeed again.
  EXPECT_EQ(check.reply(folder_, fetch, kPrefix, start + minutes(64)), kNotAvailable);
  EXPECT_EQ(fetches_, 2);
  EXPECT_EQ(check.reply(folder_, fetch, kPrefix, start + minutes(65)), first);
  EXPECT_EQ(fetches_, 3);

  // The marker turns the check off at once, a kept answer notwithstanding.
  std::ofstream(folder_ / "no-update-check") << "";
  EXPECT_EQ(check.reply(folder_, fetch, kPrefix, start + minutes(66)), kNotAvailable);
  EXPECT_EQ(fetches_, 3);
}

// A caller that comes while a fetch runs gets that fetch's answer; it never starts a second one.
TEST_F(UpdateReply, OneFetchAtATime) {
  std::mutex mutex;
  std::condition_variable changed;
  bool fetching = false;
  bool release = false;
  const ManifestFetcher fetch = [&]() -> Result<nlohmann::json, std::string> {
    std::unique_lock<std::mutex> lock(mutex);
    ++fetches_;
    fetching = true;
    changed.notify_all();
    // Waiting gives up the mutex, which lets the test thread see `fetching` and later set
    // `release`.
    changed.wait(lock, [&] { return release; });
    return nlohmann::json::parse(
        R"({"ferrovantis":{"version":"0.2","page":"https://maker.example/dl"}})");
  };
  UpdateCheck check;
  const UpdateCheck::Clock::time_point now{};
  std::string first, second;
  std::thread one([&] { first = check.reply(folder_, fetch, kPrefix, now); });
  {
    std::unique_lock<std::mutex> lock(mutex);
    // The second caller starts only once the first is known to be inside its fetch.
    changed.wait(lock, [&] { return fetching; });
  }
  std::thread two([&] { second = check.reply(folder_, fetch, kPrefix, now); });
  {
    // The second thread may not have reached reply() yet. It then gets the kept answer, since
    // `now` is the same, so the result holds in either order.
    const std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  changed.notify_all();
  one.join();
  two.join();
  // Read after both joins, so no lock is needed. A second fetch would not block, as `release`
  // stays true, and would show here as 2.
  EXPECT_EQ(fetches_, 1);
  EXPECT_NE(first, kNotAvailable);
  EXPECT_EQ(second, first);
}

}  // namespace
}  // namespace fv
