/*
 * Hashes known messages and compares the digests as lowercase hex text.
 */
#include "core/src/sha256.h"

#include <gtest/gtest.h>

#include <string_view>

#include "tests/support/hex.h"

namespace fv {
namespace {

TEST(Sha256, PublishedVectors) {
  struct Case {
    std::string_view message;
    std::string_view digest;
  };
  // The third message has 56 bytes: with the 0x80 marker and the 8-byte length that makes 65, so
  // the padding spills into a second 64-byte block.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const Case& c : cases) {
    const std::span<const std::uint8_t> bytes(
        reinterpret_cast<const std::uint8_t*>(c.message.data()), c.message.size());
    EXPECT_EQ(test::to_hex(sha256(bytes)), c.digest) << c.message;
  }
}

}  // namespace
}  // namespace fv
