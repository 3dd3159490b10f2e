// Runs the tests of one reader layout against the real pcscd. The PC/SC client reads its
// socket name once per process, so each layout runs in its own process:
//   yubikey_pcsc_tests --layout=one|none|foreign|two|empty
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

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
  if (!g_fixture->started()) {
    std::fprintf(stderr, "virtual YubiKey fixture: %s\n", g_fixture->failure().c_str());
    g_fixture.reset();
    return 1;
  }
  const int result = RUN_ALL_TESTS();
  g_fixture.reset();
  return result;
}
