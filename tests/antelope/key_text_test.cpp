/*
 * Drives the conversion between public key texts and the 33-byte compressed form of K1 and R1
 * keys, in both directions. Fixed tables pair points with their texts, key_of turns the hex into a
 * PublicKey, and the tests compare it with what parsing, formatting, normalizing and point
 * compression give. key_text builds texts around chosen bytes and a chosen checksum suffix, so
 * that one fault at a time can be put in, and parse_error reduces a result to its message. A last
 * test feeds random bytes to the parser.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "src/antelope/base58.h"
#include "src/antelope/public_key.h"
#include "tests/support/hex.h"

namespace fv {
namespace {

using test::from_hex;
using test::to_hex;

// Produced by tests/antelope/make_fixtures.mjs: points from Node's crypto, texts from
// @wharfkit/antelope.
struct K1Fixture {
  // 33 bytes in hex: a lead byte of 02 or 03, then the 32-byte x coordinate.
  const char* compressed;
  // Legacy and modern texts share most of their base58 body and part only near its end, where the
  // checksum shows: the first pair is equal up to ZSvfap, then goes on with VBCZFu and W54XhP.
  const char* legacy;
  const char* text;
};
constexpr K1Fixture kK1[] = {
    {"0225f7eec0118011d14471fcafd6d3397da8c1217955d659df0619814bc43fbadf",
     "EOS5BDCzsj8Cka1nmA8oPwqekUcyCZBvYg6xzdUe7ZSvfapVBCZFu",
     "PUB_K1_5BDCzsj8Cka1nmA8oPwqekUcyCZBvYg6xzdUe7ZSvfapW54XhP"},
    {"03adb4e48f909962507f02f08720f7d4cea57c8ad97389937004b0c8a49208138b",
     "EOS89jddQwmhfNuSeVA3dRjPkrHg4RcAsHvTEiBVg6ghXj8a63qSA",
     "PUB_K1_89jddQwmhfNuSeVA3dRjPkrHg4RcAsHvTEiBVg6ghXj8ec1jAV"},
    {"02ce8cde05ace82befe588c80302d5cd89272618c10b6035788556bace202a8d91",
     "EOS6TTQKYzzwaDPCKqUTkGNmNENGgWqTyWU6uE16iTvoZDMZrtbwd",
     "PUB_K1_6TTQKYzzwaDPCKqUTkGNmNENGgWqTyWU6uE16iTvoZDMa67Dma"},
    {"02d22c468ae20095ce11fc91beb286f6e15df03180802e174d2da11beed51e7b3e",
     "EOS6V3wT5AczP8YzhRSNbir5b19Uo8X6kAiVKCV66itgckmJW5JM1",
     "PUB_K1_6V3wT5AczP8YzhRSNbir5b19Uo8X6kAiVKCV66itgckmGw3uTU"},
};

struct R1Fixture {
  // 65 bytes in hex: 04, then x and y of 32 bytes each. The compressed form starts with 02 when y
  // is even and 03 when it is odd: the first y ends in b8 and gives 02, the last ends in 91 and
  // gives 03.
  const char* uncompressed;
  const char* compressed;
  const char* text;
};
constexpr R1Fixture kR1[] = {
    {"04e34d2b95a60c7ea3de73f3f34531c7635ec3201a52bd083233f774f5d039d55d7e45888a961539dba9034136b8"
     "dd1a575f6ff9fdcb766f5aff584a7fd8f927b8",
     "02e34d2b95a60c7ea3de73f3f34531c7635ec3201a52bd083233f774f5d039d55d",
     "PUB_R1_6cbTsCXTMh9Q574c4wqeraWsW8Z29vLfLBx6KQjzkh6L7BHaqV"},
    {"0417fd53e9c4641dfab2595e2ce231ea571fad7f0a3b9701e15456335064d53a44980e87ecd3d3f7394d7777fd4a"
     "18cfb04267edbe2920eb2e6386c688104d20f8",
     "0217fd53e9c4641dfab2595e2ce231ea571fad7f0a3b9701e15456335064d53a44",
     "PUB_R1_5548mhqPDA9zQ4Kcjq517cwBsR13LiTEY9Din16wzb5EkHbSBb"},
    {"04a25cd722f01e6e3fe8b0fc5b78a6e35b1d7f97e4a8da12522115c05d8f1d0ff6c4ebf4dafbc25d0e1c6d8cd7d0"
     "5deff084cbeb9cd735d0b13bc5734d6da8aa94",
     "02a25cd722f01e6e3fe8b0fc5b78a6e35b1d7f97e4a8da12522115c05d8f1d0ff6",
     "PUB_R1_67zgxoPBCiBtbmmFuRKvLV69sfbjiyzHPW4QE1WzpwfLApEzyh"},
    {"042e0f8bfb2a017eb1cdbdc4f1289712eddf377ca74a33de005eb44a871beeeb95a92eeb20ee5682989d388def02"
     "bd3b0ac2ff232da3c90cadbfd7a1e6f82e9c91",
     "032e0f8bfb2a017eb1cdbdc4f1289712eddf377ca74a33de005eb44a871beeeb95",
     "PUB_R1_7BX69a9qVm8hSG3jn5wtTykGJxvHZ7PfWyrF7F8MqUBweBV2se"},
};

// An x coordinate for which x^3 - 3x + b has no square root modulo the P-256 prime.
constexpr const char* kOffCurveR1 = "PUB_R1_4tVMTu4hrMTGeAQpAEzueCYqEESJQgkaH9DVJNnzK1mzN2L5st";
// The same key bytes as kOffCurveR1 under the other prefix. Only the tail of the text differs,
// because the suffix K1 or R1 goes into the checksum.
constexpr const char* kOffCurveAsK1 = "PUB_K1_4tVMTu4hrMTGeAQpAEzueCYqEESJQgkaH9DVJNnzK1mzMz9Mjc";

PublicKey key_of(KeyKind kind, const char* hex) {
  PublicKey key;
  key.kind = kind;
  const auto bytes = from_hex(hex);
  // std::copy checks no bounds, so the hex must not decode to more bytes than key.key holds; the
  // fixtures pass 33.
  std::copy(bytes.begin(), bytes.end(), key.key.begin());
  return key;
}

// Key text for any payload, with the checksum made the same way the parser checks it.
std::string key_text(std::string_view prefix, std::vector<std::uint8_t> payload,
                     std::string_view suffix) {
  // Taken before the checksum is appended, because it must cover the payload alone. The suffix
  // enters the hash but not the text, so a caller can pair the prefix PUB_K1_ with the suffix R1
  // to get a mismatch.
  const auto checksum = compute_key_checksum(payload, suffix);
  payload.insert(payload.end(), checksum.begin(), checksum.end());
  return std::string(prefix) + base58_encode(payload);
}

// Gives "<parsed>" for a text that parses, so that one table column can expect success as well as
// failure. A failure must also be of kind InvalidPublicKey, whatever its message.
std::string parse_error(std::string_view text) {
  const auto parsed = parse_public_key(text);
  if (parsed) return "<parsed>";
  EXPECT_EQ(parsed.error().kind, ChainErrorKind::InvalidPublicKey);
  return parsed.error().message;
}

TEST(KeyText, K1KeysRoundTripInBothForms) {
  for (const K1Fixture& f : kK1) {
    SCOPED_TRACE(f.text);
    const PublicKey expected = key_of(KeyKind::K1, f.compressed);
    const auto legacy = parse_public_key(f.legacy);
    const auto modern = parse_public_key(f.text);
    // Asserted, because both results are dereferenced below and a failed one holds no key.
    ASSERT_TRUE(legacy.ok());
    ASSERT_TRUE(modern.ok());
    EXPECT_EQ(*legacy, expected);
    EXPECT_EQ(*modern, expected);
    EXPECT_EQ(format_public_key(expected), f.text);
    // Seven characters of prefix and 50 of base58, which hold 33 key bytes and 4 checksum bytes.
    EXPECT_EQ(format_public_key(expected).size(), 57u);
    EXPECT_EQ(normalize_key_text(f.legacy), f.text);
    EXPECT_EQ(normalize_key_text(f.text), f.text);
  }
}

TEST(KeyText, R1KeysRoundTripAndMatchTheCompressedPoint) {
  for (const R1Fixture& f : kR1) {
    SCOPED_TRACE(f.text);
    const PublicKey expected = key_of(KeyKind::R1, f.compressed);
    const auto parsed = parse_public_key(f.text);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(*parsed, expected);
    EXPECT_EQ(format_public_key(expected), f.text);

    const auto point = from_hex(f.uncompressed);
    // The span below has a fixed extent of 65, which is undefined over a shorter vector, so the
    // size is asserted first.
    ASSERT_EQ(point.size(), 65u);
    EXPECT_EQ(compress_p256_key(std::span<const std::uint8_t, 65>(point.data(), 65)), expected);
  }
}

TEST(KeyText, WhiteSpaceAroundTheTextIsIgnored) {
  const PublicKey expected = key_of(KeyKind::K1, kK1[0].compressed);
  // Trimming covers more than ASCII: the last text has a no-break space (U+00A0) in front and an
  // em space (U+2003) behind, both written as UTF-8 bytes.
  for (std::string wrapped :
       {std::string(" ") + kK1[0].text + " ", std::string("\t\r\n") + kK1[0].text + "\n",
        std::string("\xc2\xa0") + kK1[0].legacy + "\xe2\x80\x83"}) {
    const auto parsed = parse_public_key(wrapped);
    ASSERT_TRUE(parsed.ok()) << wrapped;
    EXPECT_EQ(*parsed, expected);
    EXPECT_EQ(normalize_key_text(wrapped), kK1[0].text);
  }
}

TEST(KeyText, TextsThatAreNotKeysNormalizeToThemselves) {
  // A text that does not parse comes back unchanged, outer spaces included, so trimming shows only
  // in the result for a real key. kOffCurveR1 looks like a key and is still returned as it is.
  for (const char* text : {"", "  hello  ", " PUB_K1_abc\n", "\xff\xfe", kOffCurveR1}) {
    EXPECT_EQ(normalize_key_text(text), text);
  }
}

TEST(KeyText, EveryParseErrorHasItsMessage) {
  const std::string good = kK1[0].text;
  std::string changed = good;
  // Both x and y are base58 digits, so the changed text still decodes and fails at the checksum,
  // not at the alphabet.
  changed[20] = changed[20] == 'x' ? 'y' : 'x';

  const auto k1_bytes = from_hex(kK1[0].compressed);
  std::vector<std::uint8_t> uncompressed = k1_bytes;
  // Lead bytes 4 and 0 do not mark a compressed point. key_text gives these payloads a matching
  // checksum, so the lead byte is the one thing wrong with them.
  uncompressed[0] = 4;
  std::vector<std::uint8_t> leading_zero = k1_bytes;
  leading_zero[0] = 0;
  // An x of 2^256 - 1 is above the field prime, while the lead byte 2 is valid, so the curve check
  // is what refuses it.
  std::vector<std::uint8_t> x_above_p(33, 0xff);
  x_above_p[0] = 2;

  struct Case {
    std::string text;
    std::string message;
  };
  // Length is checked before the prefix: 121 x's are too long, not unknown. A body must decode to
  // 37 bytes; 2g is 1 * 58 + 39 = 97, a single byte. With no known prefix the message is the first
  // 16 characters of the text, counted as characters and not as bytes: 17 times é gives 16 back,
  // and a byte that is not UTF-8 becomes U+FFFD. The offsets 7 and 3 skip PUB_K1_ and EOS, to put
  // one form's body under the other's prefix.
  const Case cases[] = {
      {"PUB_K1_" + std::string(114, 'a'), "too long"},
      {"  " + std::string(121, 'x') + "  ", "too long"},
      {"PUB_K1_", "expected 37 bytes, got 0"},
      {"EOS", "expected 37 bytes, got 0"},
      {"PUB_K1_2g", "expected 37 bytes, got 1"},
      {"PUB_K1_" + base58_encode(std::vector<std::uint8_t>(36, 7)), "expected 37 bytes, got 36"},
      {"PUB_K1_" + base58_encode(std::vector<std::uint8_t>(38, 7)), "expected 37 bytes, got 38"},
      {"", ""},
      {"abc", "abc"},
      {"pub_k1_5BDCzsj8Cka1nmA8oPwqekUcyCZBvYg6x", "pub_k1_5BDCzsj8C"},
      {"PUB_WA_5BDCzsj8Cka1nmA8oPwqekUcyCZBvYg6x", "PUB_WA_5BDCzsj8C"},
      {"PVT_K1_2g", "PVT_K1_2g"},
      {"eos5BDCzsj8Cka1nmA8oPwqekUcyCZBvYg6x", "eos5BDCzsj8Cka1n"},
      {"\xff\xfe"
       "abc",
       "\xef\xbf\xbd\xef\xbf\xbd"
       "abc"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
       "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
       "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
       "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},
      {"PUB_K1_0BDCzsj8Cka1nmA8oPwqekUcyCZBvYg6xzdUe7ZSvfapW54XhP", "not base58"},
      {"PUB_K1_5ODCzsj8Cka1nmA8oPwqekUcyCZBvYg6xzdUe7ZSvfapW54XhP", "not base58"},
      {"PUB_K1_5BICzsj8Cka1nmA8oPwqekUcyCZBvYg6xzdUe7ZSvfapW54XhP", "not base58"},
      {"PUB_K1_5BDlzsj8Cka1nmA8oPwqekUcyCZBvYg6xzdUe7ZSvfapW54XhP", "not base58"},
      {"PUB_K1_5BDC zsj8Cka1nmA8oPwqekUcyCZBvYg6xzdUe7ZSvfapW54XhP", "not base58"},
      {"PUB_K1_5BDC\xc3\xa9sj8Cka1nmA8oPwqekUcyCZBvYg6xzdUe7ZSvfapW54XhP", "not base58"},
      {changed, "checksum mismatch"},
      {kK1[0].legacy + std::string(""), "<parsed>"},
      {"EOS" + std::string(kK1[0].text + 7), "checksum mismatch"},
      {"PUB_K1_" + std::string(kK1[0].legacy + 3), "checksum mismatch"},
      {key_text("PUB_K1_", k1_bytes, "R1"), "checksum mismatch"},
      {key_text("PUB_R1_", from_hex(kR1[0].compressed), "K1"), "checksum mismatch"},
      {key_text("PUB_K1_", uncompressed, "K1"), "not a compressed point"},
      {key_text("PUB_K1_", leading_zero, "K1"), "not a compressed point"},
      {key_text("EOS", uncompressed, ""), "not a compressed point"},
      {kOffCurveR1, "not on P-256"},
      {key_text("PUB_R1_", x_above_p, "R1"), "not on P-256"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_error(c.text), c.message) << c.text;
  }
}

TEST(KeyText, LengthLimitIsCountedAfterTrimming) {
  // 7 + 113 = 120 characters, the longest text not refused for its length; one more is too long in
  // the table above. The second text goes past 120 only by its white space.
  const std::string at_limit = "PUB_K1_" + std::string(113, 'a');
  EXPECT_NE(parse_error(at_limit), "too long");
  EXPECT_NE(parse_error("\n " + at_limit + " \n"), "too long");
}

TEST(KeyText, OffCurveBytesAreAcceptedAsK1) {
  // The bytes refused under PUB_R1_ parse here, since the P-256 check is for R1 keys, and they are
  // written back as the same text.
  const auto r1 = parse_public_key(kOffCurveAsK1);
  ASSERT_TRUE(r1.ok());
  EXPECT_EQ(r1->kind, KeyKind::K1);
  EXPECT_EQ(format_public_key(*r1), kOffCurveAsK1);
}

TEST(KeyText, ChecksumIsTheHeadOfRipemd160OverDataAndSuffix) {
  // The checksum is the first four bytes of the digest in order: RIPEMD-160 of no input starts
  // with 9c1185a5. With empty data the suffix alone is hashed, so K1 and R1 already part here.
  EXPECT_EQ(to_hex(compute_key_checksum({}, "")), "9c1185a5");
  EXPECT_EQ(to_hex(compute_key_checksum({}, "K1")), "724a490d");
  EXPECT_EQ(to_hex(compute_key_checksum({}, "R1")), "d624b48d");
  const std::uint8_t data[] = {1, 2};
  EXPECT_EQ(to_hex(compute_key_checksum(data, "R1")), "98aa3e5a");
}

TEST(KeyText, KeysSortByKindThenBytes) {
  const PublicKey k1_high = key_of(KeyKind::K1, kK1[1].compressed);  // starts with 03
  const PublicKey r1_low = key_of(KeyKind::R1, kR1[0].compressed);   // starts with 02
  // The kind decides before the key bytes: K1 with lead byte 03 sorts before R1 with 02.
  EXPECT_TRUE(public_key_less(k1_high, r1_low));
  EXPECT_FALSE(public_key_less(r1_low, k1_high));

  PublicKey even = r1_low;
  PublicKey odd = r1_low;
  odd.key[0] = 3;
  EXPECT_TRUE(public_key_less(even, odd));
  EXPECT_FALSE(public_key_less(odd, even));
  EXPECT_FALSE(public_key_less(even, even));

  PublicKey last_byte = even;
  // Flips the lowest bit of the last byte. Which key is then smaller depends on the fixture (5d
  // becomes 5c), so the test asks only that exactly one order holds, which shows that the last
  // byte is compared.
  last_byte.key[32] ^= 1;
  EXPECT_NE(public_key_less(even, last_byte), public_key_less(last_byte, even));
}

TEST(KeyText, ChainErrorTextsNameTheirVariant) {
  const struct {
    ChainErrorKind kind;
    const char* text;
  } cases[] = {
      {ChainErrorKind::InvalidName, "invalid name: m"},
      {ChainErrorKind::InvalidPublicKey, "invalid public key: m"},
      {ChainErrorKind::InvalidSignature, "invalid signature: m"},
      {ChainErrorKind::UnsafeAuthority, "refusing unsafe authority: m"},
      {ChainErrorKind::BadChainInfo, "bad chain info: m"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_chain_error(ChainError{c.kind, "m"}), c.text);
}

// Any bytes in, a key or an error out: never a crash.
TEST(KeyText, ArbitraryInputNeverBreaksTheParser) {
  // The fixed seed draws the same texts on each run, so a failure can be repeated.
  std::mt19937 rng(42);
  const std::string prefixes[] = {"", "PUB_K1_", "PUB_R1_", "EOS"};
  const std::string alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  for (int round = 0; round < 3000; ++round) {
    std::string text = prefixes[rng() % 4];
    // Up to 129 characters after a prefix of up to 7, so the texts fall on both sides of the limit
    // of 120.
    const std::size_t len = rng() % 130;
    const bool base58_only = rng() % 2 == 0;
    for (std::size_t i = 0; i < len; ++i) {
      // The cast keeps the low byte of the draw, so NUL, control and non-UTF-8 bytes occur. Texts
      // of base58 digits alone get past the alphabet check to the ones behind it.
      text.push_back(base58_only ? alphabet[rng() % alphabet.size()] : static_cast<char>(rng()));
    }
    const auto parsed = parse_public_key(text);
    if (parsed) {
      // Whatever parses must survive being written out and read again.
      EXPECT_EQ(parse_public_key(format_public_key(*parsed)).value(), *parsed);
    } else {
      EXPECT_EQ(parsed.error().kind, ChainErrorKind::InvalidPublicKey);
    }
    (void)normalize_key_text(text);
  }
}

}  // namespace
}  // namespace fv
