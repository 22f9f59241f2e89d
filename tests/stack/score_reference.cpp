// SPDX-License-Identifier: Apache-2.0
#include "score_reference.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace score_reference {

int FractionBits(int window) {
  const double area = std::max(double(window) * window, 9.0);
  int bits = 0;
  while (2.5 * area * std::ldexp(1.0, bits + 1) < std::ldexp(1.0, 31)) ++bits;
  return bits;
}

uint32_t QuantisedPower(float map, int fraction_bits) {
  float a = std::fabs(map);
  if (!(a <= 4.0f)) a = 4.0f;
  if (a < std::ldexp(1.0f, -50)) return 0;
  // a = m 2^e, m in [sqrt(1/2), sqrt(2)).
  uint32_t bits;
  std::memcpy(&bits, &a, sizeof a);
  int e = int(bits >> 23) - 127;
  const uint32_t mantissa_bits = (bits & 0x7FFFFF) | 0x3F800000;
  float m;
  std::memcpy(&m, &mantissa_bits, sizeof m);
  if (m > 1.41421356f) {
    m = m * 0.5f;
    e = e + 1;
  }
  const float ef = float(e);
  // 1 / (m + 1) by Newton's steps from a line, then log2 m by atanh.
  const float d = m + 1.0f;
  float r = 0.585786438f - 0.242640687f * (d - 1.70710678f);
  for (int step = 0; step < 3; ++step) r = r * (2.0f - d * r);
  const float t = (m - 1.0f) * r;
  const float s = t * t;
  const float series =
      (((1.0f / 9 * s + 1.0f / 7) * s + 1.0f / 5) * s + 1.0f / 3) * s + 1.0f;
  const float log2m = t * series * 2.88539008f;
  // 0.65 log2 a, 0.65 split as 2662 / 4096 + the rest.
  const float high = 2662.0f / 4096, low = 0.65f - high;
  const float ye = ef * high;
  const float yr = ef * low + log2m * 0.65f;
  const float n = std::nearbyint(ye + yr);
  const float x = ((ye - n) + yr) * 0.693147181f;
  float power = 1.0f / 5040;
  for (const float term :
       {1.0f / 720, 1.0f / 120, 1.0f / 24, 1.0f / 6, 1.0f / 2, 1.0f, 1.0f})
    power = power * x + term;
  const float scaled = power * std::ldexp(1.0f, int(n) + fraction_bits);
  return uint32_t(int32_t(scaled + 0.5f));
}

float WindowScore(uint64_t sum, int window) {
  const float scale = float(
      1.0 / (std::ldexp(1.0, FractionBits(window)) * double(window) * window));
  return float(sum) * scale;
}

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
