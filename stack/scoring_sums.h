// SPDX-License-Identifier: Apache-2.0
// The box sums of the quantised power (scoring_power.h), in SIMD for every
// target that Highway compiles. The sums are of unsigned integers below
// 2^31, so they are exact: a column sum slides from row to row (the row
// that comes into the box added, the one that leaves subtracted) and a
// row's box sums are differences of its prefix sums (modulo 2^32, exact as
// every true sum is below 2^31), and either way the result is the same
// integer as a fresh sum of the box.
#ifndef EDOF_STACK_SCORING_SUMS_H_
#define EDOF_STACK_SCORING_SUMS_H_

#include <cstdint>

namespace edof_stack {

// column[x] = the sum of rows[k][x] over k in [0, count), the rows holding
// quantised values (QuantisedPowerRow).
void ColumnSums(const float* const* rows, int count, int cols,
                uint32_t* column);

// column[x] += entering[x] - leaving[x].
void SlideColumnSums(const float* entering, const float* leaving, int cols,
                     uint32_t* column);

// score[x] = float(the sum of column[Reflect(x + k)], k = -half .. half)
// * scale, rounded to float first and then by the product; `prefix` holds
// cols + 2 * half + 1 values.
void BoxRow(const uint32_t* column, int cols, int half, float scale,
            uint32_t* prefix, float* score);

// small[x] = float(the sum over the 3 x 3 box at x of the rows above,
// at and below, `rows` already reflected, the columns reflected) * scale;
// `column` holds cols values.
void SmallBoxRow(const float* const* rows, int cols, float scale,
                 uint32_t* column, float* small);

}  // namespace edof_stack

#endif  // EDOF_STACK_SCORING_SUMS_H_
