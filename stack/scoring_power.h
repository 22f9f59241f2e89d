// SPDX-License-Identifier: Apache-2.0
// |map|^0.65 as the boxes sum it: an integer in fixed point, so that box
// sums slide exactly and a score does not depend on where summing began.
//
// The power is computed in float lanes with additions and multiplications
// only (no fused multiply-add, no division, no estimate instructions), in
// the same order on every SIMD target, so that every machine gets the same
// bits. It is within a few units in the last place of powf:
//   |map| clamped to [0, kMapLimit] (NaN to kMapLimit);
//   a = m * 2^e, m in [sqrt(1/2), sqrt(2)), e an integer;
//   u = m - 1, log2 m = u h(u), h a polynomial of degree 9 (a Chebyshev fit
//     of log2(1 + u) / u), evaluated by Estrin's scheme;
//   with p = kFocusPower split as p_hi (12 bits, e p_hi exact) + p_lo:
//   y_e = e p_hi, y_r = e p_lo + p log2 m, n = round(y_e + y_r) (ties to
//     even), f = (y_e - n) + y_r;
//   x = f ln 2, 2^f = e^x by its Taylor series to x^7, by Estrin's scheme;
//   v = 2^f * 2^(n + F), the value scaled by 2^F (F fraction bits), and the
//   result trunc(v + 0.5); 0 where a < 2^-50, whose power is below half a
//   unit at any F used.
// scoring_power.cpp spells out the order of every operation.
#ifndef EDOF_STACK_SCORING_POWER_H_
#define EDOF_STACK_SCORING_POWER_H_

#include <cstdint>

namespace edof_stack {

// libedof's map lies within +-2.6667: its intensities lie in [0, 1], the
// edge kernel's weights add up to 2.6667 in magnitude on either side. A
// host's own map may reach further; beyond this limit its values count as
// the limit.
constexpr float kMapLimit = 4.0f;

// A bound on the power of any clamped value (4^0.65 = 2.4623).
constexpr double kPowerBound = 2.5;

// Fraction bits of the quantised power for a window of side `window`: as
// many as keep a sum over its box, and over the small box, below 2^31.
int ScoreFractionBits(int window);

// out[x] = the quantised |map[x]|^0.65 with `fraction_bits` fraction bits,
// for x in [0, cols); `out` may be `map`. The values are stored as the bits
// of the floats of `out` (uint32 in float storage): read them back with
// QuantisedAt or a bit cast.
void QuantisedPowerRow(const float* map, int cols, int fraction_bits,
                       float* out);

// The quantised value that QuantisedPowerRow left at row[x].
uint32_t QuantisedAt(const float* row, int x);

}  // namespace edof_stack

#endif  // EDOF_STACK_SCORING_POWER_H_
