// Runs the tests of one reader layout against the real pcscd. The PC/SC client reads its
// socket name once per process, so each layout runs in its own process:
//   yubikey_pcsc_tests --layout=one|none|foreign|two|empty
// Where pcscd cannot run in a place of its own, the run is skipped (exit status 77) and says why.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tests/yubikey/pcsc_layout.h"

namespace fv::test {
namespace {

std::unique_ptr<PcscFixture> g_fixture;

struct Layout {
  const char* name;
  const char* suites;  // gtest filter
  const char* config;
};

constexpr Layout kLayouts[] = {
    {"one", "OneYubiKey*", R"({"readers":[{"cards":[{}]}]})"},
    {"none", "NoReaderLayout*", R"({"readers":[]})"},
    {"foreign", "ForeignReaderLayout*",
     R"({"readers":[{"name":"Generic Smart Card Reader","cards":[{}]}]})"},
    {"two", "TwoYubiKeysLayout*", R"({"readers":[{"cards":[{},{}]}]})"},
    {"empty", "EmptyReaderLayout*", R"({"readers":[{"cards":[{"absent":true}]}]})"},
};

// A single test here takes well under a second. One that runs this long is stuck on the card,
// pcscd or vpcd (PC/SC calls have no time-out): show where, with the fixture's logs, while
// they still exist, then end the run instead of idling into ctest's time-out.
constexpr int kHangSeconds = 60;

// The exit status ctest reads as a skipped test (SKIP_RETURN_CODE).
constexpr int kSkipped = 77;

class HangWatchdog : public ::testing::EmptyTestEventListener {
 public:
  explicit HangWatchdog(std::string fixture_dir) : dir_(std::move(fixture_dir)) {
    thread_ = std::thread([this] { watch(); });
  }
  ~HangWatchdog() override {
    stop_ = true;
    thread_.join();
  }

  void OnTestStart(const ::testing::TestInfo& info) override {
    std::lock_guard lock(mutex_);
    name_ = std::string(info.test_suite_name()) + "." + info.name();
    started_ = std::chrono::steady_clock::now();
    running_ = true;
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    std::lock_guard lock(mutex_);
    running_ = false;
  }

 private:
  void watch() {
    while (!stop_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      std::lock_guard lock(mutex_);
      if (running_ &&
          std::chrono::steady_clock::now() - started_ > std::chrono::seconds(kHangSeconds)) {
        report_and_abort();
      }
    }
  }

  [[noreturn]] void report_and_abort() const {
    std::fprintf(stderr, "\n%s still running after %d s: stuck in a PC/SC call or the card\n",
                 name_.c_str(), kHangSeconds);
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir_, error)) {
      if (entry.path().extension() != ".log") continue;
      std::ifstream in(entry.path());
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (text.size() > 6000) text = "...\n" + text.substr(text.size() - 6000);
      std::fprintf(stderr, "--- %s\n%s\n", entry.path().c_str(), text.c_str());
    }
    std::fflush(stderr);
    std::abort();
  }

  std::string dir_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::string name_;
  std::chrono::steady_clock::time_point started_;
  bool running_ = false;
};

}  // namespace

const VirtualCard& card(std::size_t index) {
  return g_fixture->cards().at(index);
}
std::size_t card_count() {
  return g_fixture->cards().size();
}

}  // namespace fv::test

int main(int argc, char** argv) {
  using namespace fv::test;
  const Layout* layout = nullptr;
  for (int i = 1; i < argc; ++i) {
    for (const Layout& candidate : kLayouts) {
      if (std::strcmp(argv[i], (std::string("--layout=") + candidate.name).c_str()) == 0) {
        layout = &candidate;
      }
    }
  }
  if (layout == nullptr) {
    std::fprintf(stderr, "usage: %s --layout=one|none|foreign|two|empty\n", argv[0]);
    return 2;
  }
  ::testing::GTEST_FLAG(filter) = layout->suites;
  ::testing::InitGoogleTest(&argc, argv);
  g_fixture = std::make_unique<PcscFixture>(nlohmann::json::parse(layout->config));
  if (!g_fixture->unavailable().empty()) {
    std::fprintf(stderr, "skipped: %s\n", g_fixture->unavailable().c_str());
    g_fixture.reset();
    return kSkipped;
  }
  if (!g_fixture->started()) {
    std::fprintf(stderr, "virtual YubiKey fixture: %s\n", g_fixture->failure().c_str());
    g_fixture.reset();
    return 1;
  }
  const auto& description = g_fixture->description();
  auto* watchdog = new HangWatchdog(description.value("dir", std::string()));
  auto& listeners = ::testing::UnitTest::GetInstance()->listeners();
  listeners.Append(watchdog);
  const int result = RUN_ALL_TESTS();
  delete listeners.Release(watchdog);
  g_fixture.reset();
  return result;
}
