// SPDX-License-Identifier: Apache-2.0
// The engine's focus score written plainly, one value at a time: |map|^0.65
// by its steps in float, quantised to fixed point, summed over boxes with
// the border reflected, as scoring_power.h and scoring.h define them.
#ifndef EDOF_TESTS_STACK_SCORE_REFERENCE_H_
#define EDOF_TESTS_STACK_SCORE_REFERENCE_H_

#include <cstdint>
#include <opencv2/core.hpp>

namespace score_reference {

// The fraction bits for a window of side `window`: the most that keep
// 2.5 (a bound on the power) times max(window^2, 9) times 2^bits below 2^31.
int FractionBits(int window);

// |map|^0.65 with `fraction_bits` fraction bits, step by step.
uint32_t QuantisedPower(float map, int fraction_bits);

// The score of a window of side `window` whose box sums to `sum`, and the
// small box's score of a small box that sums to `sum`.
float WindowScore(uint64_t sum, int window);
float SmallScore(uint64_t sum, int window);

// The quantised power of every element of `map` (CV_32FC1) as CV_32SC1.
cv::Mat QuantisedPowers(const cv::Mat& map, int fraction_bits);

// The sum of `quantised` (CV_32SC1) over the side x side box around (y, x),
// border reflected (cv::BORDER_REFLECT).
uint64_t BoxSum(const cv::Mat& quantised, int y, int x, int side);

}  // namespace score_reference

#endif  // EDOF_TESTS_STACK_SCORE_REFERENCE_H_
