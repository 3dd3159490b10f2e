/*
 * Packs polynomial coefficients into fixed-width bit fields and back, and hints into a list of
 * positions with running counts. Two templates do the bit work, and the named functions only fix
 * width and offset, so a pack and its unpack must use the same values. Only hint decoding can
 * report failure.
 */
#include "core/src/suite/mldsa/encode.h"

namespace fv::mldsa65::detail {
namespace {

// Packs (offset - c) or, for SimpleBitPack, c itself, Bits bits each.
template <int Bits, bool Simple, std::int32_t Offset>
void pack(const Poly& a, std::uint8_t* out) {
  // At most 7 bits wait here between coefficients, and 256 coefficients fill whole bytes at each
  // width used (13 bits: 416 bytes), so nothing is left to flush.
  std::uint64_t acc = 0;
  int filled = 0;
  for (const std::int32_t c : a.c) {
    const auto v = static_cast<std::uint32_t>(Simple ? c : Offset - c);
    acc |= static_cast<std::uint64_t>(v & ((1u << Bits) - 1)) << filled;
    filled += Bits;
    while (filled >= 8) {
      *out++ = static_cast<std::uint8_t>(acc);
      acc >>= 8;
      filled -= 8;
    }
  }
}

template <int Bits, bool Simple, std::int32_t Offset>
void unpack(const std::uint8_t* in, Poly& a) {
  std::uint64_t acc = 0;
  int filled = 0;
  for (std::int32_t& c : a.c) {
    while (filled < Bits) {
      acc |= static_cast<std::uint64_t>(*in++) << filled;
      filled += 8;
    }
    const auto v = static_cast<std::int32_t>(acc & ((1u << Bits) - 1));
    acc >>= Bits;
    filled -= Bits;
    c = Simple ? v : Offset - v;
  }
}

}  // namespace

void pack_t1(const Poly& a, std::uint8_t* out) {
  pack<10, true, 0>(a, out);
}
void unpack_t1(const std::uint8_t* in, Poly& a) {
  unpack<10, true, 0>(in, a);
}
void pack_t0(const Poly& a, std::uint8_t* out) {
  pack<13, false, 1 << (kD - 1)>(a, out);
}
void unpack_t0(const std::uint8_t* in, Poly& a) {
  unpack<13, false, 1 << (kD - 1)>(in, a);
}
void pack_eta(const Poly& a, std::uint8_t* out) {
  pack<4, false, kEta>(a, out);
}
void unpack_eta(const std::uint8_t* in, Poly& a) {
  unpack<4, false, kEta>(in, a);
}
void pack_z(const Poly& a, std::uint8_t* out) {
  pack<20, false, kGamma1>(a, out);
}
void unpack_z(const std::uint8_t* in, Poly& a) {
  unpack<20, false, kGamma1>(in, a);
}
void pack_w1(const Poly& a, std::uint8_t* out) {
  pack<4, true, 0>(a, out);
}

void pack_hint(const VecK& h, std::span<std::uint8_t, kHintBytes> out) {
  for (auto& b : out) b = 0;
  int index = 0;
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kN; ++j) {
      // The signer never passes more than omega ones; the bound keeps a bad caller in the buffer.
      if (h.p[i].c[j] != 0 && index < kOmega) out[index++] = static_cast<std::uint8_t>(j);
    }
    // Ones at 3 and 7 in the first polynomial and at 5 in the second store positions 3, 7, 5 and
    // counts 2, 3.
    out[kOmega + i] = static_cast<std::uint8_t>(index);
  }
}

bool unpack_hint(std::span<const std::uint8_t, kHintBytes> in, VecK& h) {
  for (auto& p : h.p) p.c.fill(0);
  int index = 0;
  for (int i = 0; i < kK; ++i) {
    const int end = in[kOmega + i];
    // Checked before the loop so that index stays within the position bytes and never runs into
    // the counts.
    if (end < index || end > kOmega) return false;
    const int first = index;
    for (; index < end; ++index) {
      // The first position of a polynomial may be lower than the last of the previous one; within
      // one, equal positions are refused too.
      if (index > first && in[index - 1] >= in[index]) return false;
      h.p[i].c[in[index]] = 1;
    }
  }
  for (; index < kOmega; ++index) {
    if (in[index] != 0) return false;
  }
  return true;
}

}  // namespace fv::mldsa65::detail
