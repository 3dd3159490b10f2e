#include "src/main/update_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fv {
namespace {

using Version = std::vector<std::uint64_t>;

TEST(ParseVersion, AcceptsOneToFourNumericParts) {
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
  const Version current{0, 1, 4};
  EXPECT_TRUE(version_is_newer({0, 1, 5}, current));
  EXPECT_TRUE(version_is_newer({0, 2}, current));
  EXPECT_FALSE(version_is_newer({0, 1, 4, 0}, current));
  EXPECT_FALSE(version_is_newer({0, 1, 4}, current));
  EXPECT_FALSE(version_is_newer({0, 1}, current));
  EXPECT_TRUE(version_is_newer({0, 1, 4, 1}, current));
}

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
    ManifestFetcher fetch = [&]() -> Result<nlohmann::json, std::string> {
      ++fetches_;
      auto parsed = nlohmann::json::parse(manifest_text, nullptr, false);
      if (parsed.is_discarded()) return fail(std::string("unreadable response"));
      return parsed;
    };
    return update_reply(folder_, fetch, kPrefix);
  }

  static constexpr std::string_view kPrefix = "https://maker.example/";
  std::filesystem::path folder_;
  int fetches_ = 0;
};

constexpr const char* kNotAvailable = R"({"available":false,"current":"0.1.4"})";

TEST_F(UpdateReply, NewerVersionOnAnAcceptablePage) {
  EXPECT_EQ(
      reply_for(R"({"ferrovantis":{"version":"v0.1.5-rc1","page":"https://maker.example/dl"}})"),
      R"({"available":true,"current":"0.1.4","page":"https://maker.example/dl","version":"v0.1.5-rc1"})");
}

TEST_F(UpdateReply, EverythingElseIsNotAvailable) {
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
  EXPECT_EQ(fetches_, 0);

  std::filesystem::remove(folder_ / "no-update-check");
  std::filesystem::create_directory(folder_ / "testnet");
  std::ofstream(folder_ / "testnet" / "no-update-check") << "";
  EXPECT_NE(reply_for(newer), kNotAvailable);
  EXPECT_EQ(fetches_, 1);
}

TEST_F(UpdateReply, DanglingMarkerLinkDoesNotCount) {
  std::filesystem::create_symlink(folder_ / "nowhere", folder_ / "no-update-check");
  reply_for("{}");
  EXPECT_EQ(fetches_, 1);
}

}  // namespace
}  // namespace fv
