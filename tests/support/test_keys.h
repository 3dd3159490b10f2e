// Valid key texts for tests: K1 keys in both text forms and one R1 key (the P-256 generator).
#pragma once

#include <string>

namespace fv::test {

inline const std::string kKeyA = "PUB_K1_7QgktgD7ucTDtT8w87iP1DcPxG3AZJGsAV7ELei1r5YYvfuro6";
inline const std::string kKeyALegacy = "EOS7QgktgD7ucTDtT8w87iP1DcPxG3AZJGsAV7ELei1r5YYvYW6nS";
inline const std::string kKeyB = "PUB_K1_6ZGk2gx42EemrEpJrrTcpM4p7P9E3gKqDrj6ZtY3XQv7MhV3an";
inline const std::string kKeyBLegacy = "EOS6ZGk2gx42EemrEpJrrTcpM4p7P9E3gKqDrj6ZtY3XQv7Lfidkt";
inline const std::string kKeyC = "PUB_K1_6ttrWAqHPPPa92PrCTJRadCCdYZHiPgM7sJX2BDsY3UcbWUa6Q";
inline const std::string kKeyD = "PUB_K1_6dRQHdUvSN2TqZsNCsL4KxuVq5p8jvbQrzoDDmHsqkjStqA4CX";
inline const std::string kKeyE = "PUB_K1_8bBSx21qrRJfSQF4T2pbZRLgnuet9ozoqZf2TswJM36rk5JS5u";
inline const std::string kKeyF = "PUB_K1_5g1B44EpY6xW5hN4HJTZ4TaKiTFzMBcwF3YqDXLqcqxjwWZkfN";
inline const std::string kKeyR1 = "PUB_R1_7eQ5VMbyuk3TvqS38ngVGHbqeuHyK9ASXEw5kmDburVcEgJC8Z";

}  // namespace fv::test
