// ML-DSA-65 parameters and the polynomial types shared by the implementation files.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace fv::mldsa65::detail {

inline constexpr int kN = 256;
inline constexpr std::int32_t kQ = 8380417;
inline constexpr int kD = 13;
inline constexpr int kTau = 49;
inline constexpr std::size_t kLambdaBytes = 48;  // c~ is lambda/4 bytes
inline constexpr std::int32_t kGamma1 = 1 << 19;
inline constexpr std::int32_t kGamma2 = (kQ - 1) / 32;
inline constexpr int kK = 6;
inline constexpr int kL = 5;
inline constexpr std::int32_t kEta = 4;
inline constexpr std::int32_t kBeta = kTau * kEta;
inline constexpr int kOmega = 55;

inline constexpr std::size_t kRhoBytes = 32;
inline constexpr std::size_t kRhoPrimeBytes = 64;
inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kTrBytes = 64;
inline constexpr std::size_t kMuBytes = 64;

inline constexpr std::size_t kT1PolyBytes = 320;   // 10 bits a coefficient
inline constexpr std::size_t kT0PolyBytes = 416;   // 13 bits
inline constexpr std::size_t kEtaPolyBytes = 128;  // 4 bits
inline constexpr std::size_t kZPolyBytes = 640;    // 20 bits
inline constexpr std::size_t kW1PolyBytes = 128;   // 4 bits
inline constexpr std::size_t kHintBytes = kOmega + kK;

inline constexpr std::size_t kPkBytes = kRhoBytes + kK * kT1PolyBytes;
inline constexpr std::size_t kSkBytes =
    kRhoBytes + kKeyBytes + kTrBytes + (kL + kK) * kEtaPolyBytes + kK * kT0PolyBytes;
inline constexpr std::size_t kSigBytes = kLambdaBytes + kL * kZPolyBytes + kHintBytes;
static_assert(kPkBytes == 1952 && kSkBytes == 4032 && kSigBytes == 3309);

struct Poly {
  std::array<std::int32_t, kN> c;
};

template <int N>
struct PolyVec {
  std::array<Poly, N> p;
};

using VecL = PolyVec<kL>;
using VecK = PolyVec<kK>;

// A row-major k x l matrix of polynomials in the NTT domain.
struct Matrix {
  std::array<VecL, kK> row;
};

}  // namespace fv::mldsa65::detail
