// SPDX-License-Identifier: Apache-2.0
#include "score_reference.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace score_reference {

// Tries ever larger shifts and keeps the last that fits. The floor of 9 leaves room for the 3 x 3
// small box, so windows 1 and 3 both get 26 bits: 22.5 * 2^26 is below 2^31, 22.5 * 2^27 is not.
int FractionBits(int window) {
  const double area = std::max(double(window) * window, 9.0);
  int bits = 0;
  while (2.5 * area * std::ldexp(1.0, bits + 1) < std::ldexp(1.0, 31)) ++bits;
  return bits;
}

uint32_t QuantisedPower(float map, int fraction_bits) {
  float a = std::fabs(map);
  // The negated test also catches NaN, which becomes 4 like infinity.
  if (!(a <= 4.0f)) a = 4.0f;
  // Zeros and subnormals must leave here, as the exponent extraction below holds only for normal
  // floats.
  if (a < std::ldexp(1.0f, -50)) return 0;
  // a = m 2^e, m in [sqrt(1/2), sqrt(2)).
  uint32_t bits;
  std::memcpy(&bits, &a, sizeof a);
  int e = int(bits >> 23) - 127;
  const uint32_t mantissa_bits = (bits & 0x7FFFFF) | 0x3F800000;
  float m;
  std::memcpy(&m, &mantissa_bits, sizeof m);
  // Centres m on 1 so that u stays small for the polynomial: 3 = 1.5 * 2^1 becomes 0.75 * 2^2.
  if (m > 1.41421356f) {
    m = m * 0.5f;
    e = e + 1;
  }
  const float ef = float(e);
  // log2 m = u h(u), h's pairs of terms joined by u^2, u^4 and u^8.
  const float c[10] = {1.442695022e+00f,  -7.213473320e-01f, 4.808985293e-01f,
                       -3.606965542e-01f, 2.885525525e-01f,  -2.396081239e-01f,
                       2.048576474e-01f,  -1.913883835e-01f, 1.847603321e-01f,
                       -1.074978933e-01f};
  const float u = m - 1.0f, u2 = u * u, u4 = u2 * u2, u8 = u4 * u4;
  float pair[5];
  for (int i = 0; i < 5; ++i) pair[i] = c[2 * i] + c[2 * i + 1] * u;
  const float h03 = pair[0] + pair[1] * u2, h47 = pair[2] + pair[3] * u2;
  const float log2m = ((h03 + h47 * u4) + pair[4] * u8) * u;
  // 0.65 log2 a, 0.65 split as 2662 / 4096 + the rest.
  const float high = 2662.0f / 4096, low = 0.65f - high;
  const float ye = ef * high;
  const float yr = ef * low + log2m * 0.65f;
  // For a = 4 the exponent is 1.3, so n = 1, x is about 0.208 and the power about 2.46, under the
  // 2.5 that FractionBits allows for.
  const float n = std::nearbyint(ye + yr);
  const float x = ((ye - n) + yr) * 0.693147181f;
  // e^x to x^7, pairs joined by x^2 and x^4.
  const float x2 = x * x, x4 = x2 * x2;
  const float e01 = 1.0f + 1.0f * x, e23 = 1.0f / 2 + 1.0f / 6 * x;
  const float e45 = 1.0f / 24 + 1.0f / 120 * x;
  const float e67 = 1.0f / 720 + 1.0f / 5040 * x;
  const float power = (e01 + e23 * x2) + (e45 + e67 * x2) * x4;
  const float scaled = power * std::ldexp(1.0f, int(n) + fraction_bits);
  return uint32_t(int32_t(scaled + 0.5f));
}

float WindowScore(uint64_t sum, int window) {
  const float scale = float(
      1.0 / (std::ldexp(1.0, FractionBits(window)) * double(window) * window));
  return float(sum) * scale;
}

// A sum, not a mean: `window` only selects the fraction bits.
float SmallScore(uint64_t sum, int window) {
  return float(sum) * std::ldexp(1.0f, -FractionBits(window));
}

cv::Mat QuantisedPowers(const cv::Mat& map, int fraction_bits) {
  cv::Mat out(map.size(), CV_32SC1);
  for (int y = 0; y < map.rows; ++y)
    for (int x = 0; x < map.cols; ++x)
      out.at<int32_t>(y, x) =
          int32_t(QuantisedPower(map.at<float>(y, x), fraction_bits));
  return out;
}

// `side` must be odd to be covered exactly. Reflection repeats as needed, so the box may exceed
// the map.
uint64_t BoxSum(const cv::Mat& quantised, int y, int x, int side) {
  const int half = side / 2;
  uint64_t sum = 0;
  for (int dy = -half; dy <= half; ++dy)
    for (int dx = -half; dx <= half; ++dx)
      sum += uint64_t(quantised.at<int32_t>(
          cv::borderInterpolate(y + dy, quantised.rows, cv::BORDER_REFLECT),
          cv::borderInterpolate(x + dx, quantised.cols, cv::BORDER_REFLECT)));
  return sum;
}

}  // namespace score_reference
