/*
 * Checks how a buffer is filled from an entropy source that takes limited requests: the split into
 * chunks, the empty buffer, a failing source and an interrupted one. Scripted sources stand in for
 * the system, and the recorded requests or the call count show what was asked. The recording
 * source keeps static state, so each test that uses it resets it first.
 */
#include "core/src/os_random.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace fv {
namespace {

// Records each request and fills it with a recognisable pattern.
struct RecordingSource {
  static inline std::vector<std::size_t> requests;
  static inline int fail_on_call = -1;
  static int call(void* buffer, std::size_t length) {
    const int index = static_cast<int>(requests.size());
    requests.push_back(length);
    if (index == fail_on_call) return -1;
    // Request n writes 0xA0 + n, so a byte's value tells which request filled it.
    std::memset(buffer, 0xA0 + index, length);
    return 0;
  }
  static void reset(int fail_on = -1) {
    requests.clear();
    fail_on_call = fail_on;
  }
};

TEST(EntropySource, RequestsAtMost256BytesFrontToBack) {
  RecordingSource::reset();
  std::vector<std::uint8_t> buffer(600, 0);
  EXPECT_TRUE(fill_from_entropy_source(buffer, &RecordingSource::call));
  // 600 bytes split into 256 + 256 + 88.
  EXPECT_EQ(RecordingSource::requests, (std::vector<std::size_t>{256, 256, 88}));
  EXPECT_EQ(buffer[0], 0xA0);
  EXPECT_EQ(buffer[255], 0xA0);
  EXPECT_EQ(buffer[256], 0xA1);
  EXPECT_EQ(buffer[512], 0xA2);
  EXPECT_EQ(buffer[599], 0xA2);

  RecordingSource::reset();
  std::vector<std::uint8_t> exact(512, 0);
  EXPECT_TRUE(fill_from_entropy_source(exact, &RecordingSource::call));
  // An exact multiple ends without a trailing request for zero bytes.
  EXPECT_EQ(RecordingSource::requests, (std::vector<std::size_t>{256, 256}));
}

TEST(EntropySource, EmptyBufferMakesNoRequest) {
  RecordingSource::reset();
  EXPECT_TRUE(fill_from_entropy_source({}, &RecordingSource::call));
  EXPECT_TRUE(RecordingSource::requests.empty());
  EXPECT_TRUE(fill_os_random({}));
}

TEST(EntropySource, FirstFailureStopsWithoutRetry) {
  RecordingSource::reset(1);
  std::vector<std::uint8_t> buffer(600, 0);
  EXPECT_FALSE(fill_from_entropy_source(buffer, &RecordingSource::call));
  // The failed request is recorded too, so two entries mean that nothing was asked after it.
  EXPECT_EQ(RecordingSource::requests, (std::vector<std::size_t>{256, 256}));
}

// A signal interrupting a request is not a failure of the source: the same request is asked again.
TEST(EntropySource, InterruptedRequestIsAskedAgain) {
  static int calls = 0;
  // Static so that the lambda can reach it without a capture, and zeroed here so that a repeated
  // run in one process starts afresh.
  calls = 0;
  const EntropySource interrupted_once = [](void* buffer, std::size_t length) {
    if (calls++ == 1) {
      errno = EINTR;
      return -1;
    }
    std::memset(buffer, 0x5A, length);
    return 0;
  };
  std::vector<std::uint8_t> buffer(300, 0);
  EXPECT_TRUE(fill_from_entropy_source(buffer, interrupted_once));
  // The 256-byte request succeeds, the 44-byte one is interrupted, and the same 44 bytes are asked
  // for again.
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(buffer, std::vector<std::uint8_t>(300, 0x5A));
}

}  // namespace
}  // namespace fv
