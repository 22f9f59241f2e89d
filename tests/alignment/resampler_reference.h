// SPDX-License-Identifier: Apache-2.0
// The resampler's arithmetic written out plainly, one pixel at a time, for
// the tests to hold it to.
#ifndef EDOF_TESTS_ALIGNMENT_RESAMPLER_REFERENCE_H_
#define EDOF_TESTS_ALIGNMENT_RESAMPLER_REFERENCE_H_

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

namespace resampler_reference {

// Positions: 32 bits of fraction, a column's part and a row's part each
// rounded, then rounded to 1/512 pixel.
inline int64_t Fixed(double v) { return std::llround(std::ldexp(v, 32)); }

inline void Split(int64_t position, int* pixel, int* fraction) {
  const int64_t q = (position + (int64_t{1} << 22)) >> 23;
  *pixel = static_cast<int>(q >> 9);
  *fraction = static_cast<int>(q & 511);
}

// Lanczos-4 weights of the taps pixel - 3 .. pixel + 4, normalised.
inline std::vector<float> Weights(int fraction) {
  double w[8], sum = 0;
  for (int k = 0; k < 8; ++k) {
    const double t = CV_PI * (k - 3 - fraction / 512.0);
    w[k] = t == 0 ? 1 : 4 * std::sin(t) * std::sin(t / 4) / (t * t);
    sum += w[k];
  }
  std::vector<float> out(8);
  for (int k = 0; k < 8; ++k) out[k] = static_cast<float>(w[k] / sum);
  return out;
}

inline float Sum(const std::vector<float>& w, const float* p) {
  float s = w[0] * p[0];
  for (int k = 1; k < 8; ++k) s = s + w[k] * p[k];
  return s;
}

// Separable transforms filter row r at (a - bd/e) x + (b/e) r + c - bf/e,
// then down the column at d x + e y + f; others along the row at
// a x + b y + c, for each of the eight rows.
inline cv::Mat Warp(const cv::Mat& frame, const cv::Matx23d& m, cv::Size size,
                    bool separable) {
  cv::Mat out(size, frame.type());
  const int channels = frame.channels();
  const auto sample = [&](int x, int y, int c) -> float {
    x = std::clamp(x, 0, frame.cols - 1);
    y = std::clamp(y, 0, frame.rows - 1);
    return frame.depth() == CV_8U ? frame.ptr<uint8_t>(y)[x * channels + c]
                                  : frame.ptr<uint16_t>(y)[x * channels + c];
  };
  const double e = m(1, 1);
  for (int y = 0; y < size.height; ++y)
    for (int x = 0; x < size.width; ++x) {
      int py, fy, px, fx;
      Split(Fixed(m(1, 0) * x) + Fixed(e * y + m(1, 2)), &py, &fy);
      for (int c = 0; c < channels; ++c) {
        float rows[8];
        for (int j = 0; j < 8; ++j) {
          const int r = py - 3 + j;
          if (separable)
            Split(Fixed((m(0, 0) - m(0, 1) * m(1, 0) / e) * x) +
                      Fixed(m(0, 1) / e * r + m(0, 2) - m(0, 1) * m(1, 2) / e),
                  &px, &fx);
          else
            Split(Fixed(m(0, 0) * x) + Fixed(m(0, 1) * y + m(0, 2)), &px, &fx);
          float p[8];
          for (int k = 0; k < 8; ++k) p[k] = sample(px - 3 + k, r, c);
          rows[j] = Sum(Weights(fx), p);
        }
        const float top = frame.depth() == CV_8U ? 255.f : 65535.f;
        const float v = std::floor(
            std::min(std::max(Sum(Weights(fy), rows), 0.f), top) + 0.5f);
        if (frame.depth() == CV_8U)
          out.ptr<uint8_t>(y)[x * channels + c] = static_cast<uint8_t>(v);
        else
          out.ptr<uint16_t>(y)[x * channels + c] = static_cast<uint16_t>(v);
      }
    }
  return out;
}

}  // namespace resampler_reference

#endif  // EDOF_TESTS_ALIGNMENT_RESAMPLER_REFERENCE_H_
