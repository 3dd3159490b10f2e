// Bit packing of polynomials and hints: the building blocks of pkEncode, skEncode, sigEncode and
// w1Encode, and their inverses.
#pragma once

#include <cstdint>
#include <span>

#include "core/src/suite/mldsa/params.h"

namespace fv::mldsa65::detail {

// SimpleBitPack / BitPack with the coefficient stored as (offset - c) in Bits bits, least
// significant bit first; offset 0 with sign -1 is SimpleBitPack. Unpacking inverts it.
void pack_t1(const Poly& a, std::uint8_t* out);  // c in [0, 1023]
void unpack_t1(const std::uint8_t* in, Poly& a);
void pack_t0(const Poly& a, std::uint8_t* out);  // stored as 2^12 - c in 13 bits
void unpack_t0(const std::uint8_t* in, Poly& a);
void pack_eta(const Poly& a, std::uint8_t* out);  // stored as eta - c in 4 bits
void unpack_eta(const std::uint8_t* in, Poly& a);
void pack_z(const Poly& a, std::uint8_t* out);  // stored as gamma1 - c in 20 bits
void unpack_z(const std::uint8_t* in, Poly& a);
void pack_w1(const Poly& a, std::uint8_t* out);  // c in [0, 15]

// HintBitPack: the positions of the ones, then the running count after each polynomial.
void pack_hint(const VecK& h, std::span<std::uint8_t, kHintBytes> out);
// HintBitUnpack: false for an encoding FIPS 204 rejects (counts decreasing or above omega,
// positions not strictly increasing within a polynomial, nonzero padding).
[[nodiscard]] bool unpack_hint(std::span<const std::uint8_t, kHintBytes> in, VecK& h);

}  // namespace fv::mldsa65::detail
