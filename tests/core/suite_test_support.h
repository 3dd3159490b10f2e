// Helpers for the signature-suite tests: hex, vector files and a scripted random source.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "tests/core/random_source_for_testing.h"
#include "tests/support/hex.h"

namespace fv::testsupport {

using fv::test::from_hex;
using fv::test::to_hex;

// Byte-for-byte equality of two hex texts, reporting the first differing byte instead of both
// texts, which run to thousands of digits.
inline testing::AssertionResult same_hex(const std::string& actual, const std::string& expected) {
  if (actual == expected) return testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  return testing::AssertionFailure()
         << "lengths " << actual.size() / 2 << " and " << expected.size() / 2
         << " bytes, first difference at byte " << at / 2;
}

// The "cases" array of a file under tests/core/vectors; empty (and a test failure) when
// the file is missing or malformed.
inline nlohmann::json load_vector_cases(const std::string& relative_path) {
  const std::string path = std::string(FV_SOURCE_DIR) + "/tests/core/vectors/" + relative_path;
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("cases") ||
      !doc["cases"].is_array()) {
    ADD_FAILURE() << "unreadable vector file " << path;
    return nlohmann::json::array();
  }
  return doc["cases"];
}

inline std::string field(const nlohmann::json& object, const char* key) {
  if (!object.contains(key) || !object[key].is_string()) {
    ADD_FAILURE() << "missing field " << key;
    return {};
  }
  return object[key].get<std::string>();
}

// A random source that hands out a script of bytes, then fails once the failing draw is reached.
// Draw numbers count from 1; draws past the script get 0x42 bytes.
struct ScriptedRandom {
  static inline std::vector<std::uint8_t> script;
  static inline std::size_t position = 0;
  static inline int draws = 0;
  static inline int failing_draw = 0;  // 0: never fails

  static bool draw(std::span<std::uint8_t> out) {
    ++draws;
    if (failing_draw != 0 && draws >= failing_draw) return false;
    for (std::uint8_t& b : out) b = position < script.size() ? script[position++] : 0x42;
    return true;
  }

  static void install(std::vector<std::uint8_t> bytes, int fail_at_draw = 0) {
    script = std::move(bytes);
    position = 0;
    draws = 0;
    failing_draw = fail_at_draw;
    core_random::replace_random_source_for_testing(&ScriptedRandom::draw);
  }

  static void uninstall() { core_random::replace_random_source_for_testing(nullptr); }
};

// Restores the operating system's random source after every test.
class WithScriptedRandom : public testing::Test {
 protected:
  void TearDown() override { ScriptedRandom::uninstall(); }
};

}  // namespace fv::testsupport
