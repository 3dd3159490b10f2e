// The sampling functions of ML-DSA: ExpandA, ExpandS, ExpandMask and SampleInBall.
#pragma once

#include <cstdint>
#include <span>

#include "core/src/suite/mldsa/params.h"
#include "core/src/suite/mldsa/xof.h"

namespace fv::mldsa65::detail {

// A^ from rho (already in the NTT domain, coefficients in [0, q)).
[[nodiscard]] bool expand_a(Xof& xof, std::span<const std::uint8_t, kRhoBytes> rho, Matrix& a);

// s1 and s2 from rho', coefficients in [-eta, eta].
[[nodiscard]] bool expand_s(Xof& xof, std::span<const std::uint8_t, kRhoPrimeBytes> rho_prime,
                            VecL& s1, VecK& s2);

// y with coefficients in (-gamma1, gamma1] from rho'' and the counter kappa.
[[nodiscard]] bool expand_mask(Xof& xof, std::span<const std::uint8_t, kRhoPrimeBytes> rho_pp,
                               std::uint16_t kappa, VecL& y);

// The challenge c with tau coefficients of +-1, from the whole of c~.
[[nodiscard]] bool sample_in_ball(Xof& xof, std::span<const std::uint8_t, kLambdaBytes> c_tilde,
                                  Poly& c);

}  // namespace fv::mldsa65::detail
