// SPDX-License-Identifier: Apache-2.0
#include "realistic_image.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <vector>

namespace edof_tools {

// The conversions work on every channel alike: on a one-channel view, since
// OpenCV applies a plain number to the first channel only.
cv::Mat SrgbToLinear(const cv::Mat& srgb8) {
  cv::Mat f;
  srgb8.convertTo(f, CV_32F, 1.0 / 255);
  const cv::Mat v = f.reshape(1);
  cv::Mat low = v / 12.92, high;
  cv::pow((v + 0.055) / 1.055, 2.4, high);
  high.copyTo(low, v > 0.04045);
  return low.reshape(srgb8.channels());
}

cv::Mat LinearToSrgb8(const cv::Mat& linear) {
  const cv::Mat v = cv::max(cv::min(linear.reshape(1), 1.0), 0.0);
  cv::Mat low = v * 12.92, high, out;
  cv::pow(v, 1 / 2.4, high);
  high = high * 1.055 - 0.055;
  high.copyTo(low, v > 0.0031308);
  low.reshape(linear.channels()).convertTo(out, CV_8U, 255.0);
  return out;
}

cv::Mat Clamp01(const cv::Mat& m) {
  return cv::Mat(cv::max(cv::min(m.reshape(1), 1.0), 0.0))
      .reshape(m.channels());
}

cv::Mat LinearTo16(const cv::Mat& linear, double scale) {
  cv::Mat out;
  linear.convertTo(out, CV_16U, scale * 65535.0);  // rounds and saturates
  return out;
}

cv::Mat DiscKernel(double radius) {
  const int half = static_cast<int>(std::ceil(radius + 0.5));
  cv::Mat k(2 * half + 1, 2 * half + 1, CV_32F);
  for (int y = -half; y <= half; ++y)
    for (int x = -half; x <= half; ++x)
      k.at<float>(y + half, x + half) = static_cast<float>(
          std::clamp(radius + 0.5 - std::hypot(x, y), 0.0, 1.0));
  return k / cv::sum(k)[0];
}

cv::Mat DiscBlur(const cv::Mat& image, double radius) {
  if (radius < 0.25) return image.clone();
  cv::Mat out;
  cv::filter2D(image, out, -1, DiscKernel(radius), cv::Point(-1, -1), 0,
               cv::BORDER_REFLECT);
  return out;
}

cv::Mat VaryingDiscBlur(const cv::Mat& image, const cv::Mat& radius,
                        double largest) {
  std::vector<double> ladder = {0};
  for (double r = 0.5; r < largest + 0.5 || ladder.size() < 2; r *= 1.3)
    ladder.push_back(r);
  // Two rungs at a time, so that memory stays at a few images however large
  // the frame: pixels whose radius lies between rungs k and k + 1 (the
  // first interval from 0) interpolate between the two blurs.
  cv::Mat out(image.size(), CV_32FC3), below = DiscBlur(image, ladder[0]);
  for (size_t k = 0; k + 1 < ladder.size(); ++k) {
    const cv::Mat above = DiscBlur(image, ladder[k + 1]);
    const double lo = ladder[k], hi = ladder[k + 1];
    for (int y = 0; y < image.rows; ++y) {
      const float* rr = radius.ptr<float>(y);
      const cv::Vec3f* b = below.ptr<cv::Vec3f>(y);
      const cv::Vec3f* a = above.ptr<cv::Vec3f>(y);
      cv::Vec3f* o = out.ptr<cv::Vec3f>(y);
      for (int x = 0; x < image.cols; ++x) {
        const double r = std::clamp<double>(rr[x], 0, ladder.back());
        if (r > hi || (k > 0 && r <= lo)) continue;
        const float t = static_cast<float>((r - lo) / (hi - lo));
        o[x] = b[x] * (1 - t) + a[x] * t;
      }
    }
    below = above;
  }
  return out;
}

// Catmull-Rom's cubic (Keys' with a = -1/2): of the four-tap cubics the one
// that reproduces a ramp, so that a frame moved by a fraction of a pixel
// shows its content moved by just that much. OpenCV's cubic (a = -3/4)
// and its Lanczos-4 do not: on photographs they displace the content by up
// to 0.06 and 0.03 px, depending on the fraction, which the true transforms
// would then not describe.
void CubicWeights(double t, double* w) {
  const double t2 = t * t, t3 = t2 * t;
  w[0] = 0.5 * (-t3 + 2 * t2 - t);
  w[1] = 0.5 * (3 * t3 - 5 * t2 + 2);
  w[2] = 0.5 * (-3 * t3 + 4 * t2 + t);
  w[3] = 0.5 * (t3 - t2);
}

cv::Mat Seen(const cv::Mat& plane, const cv::Matx23d& to_canvas,
             cv::Size size) {
  CV_Assert(plane.depth() == CV_32F);
  const int channels = plane.channels();
  cv::Mat out(size, plane.type());
  cv::parallel_for_(cv::Range(0, size.height), [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      float* o = out.ptr<float>(y);
      for (int x = 0; x < size.width; ++x) {
        const double px =
            to_canvas(0, 0) * x + to_canvas(0, 1) * y + to_canvas(0, 2);
        const double py =
            to_canvas(1, 0) * x + to_canvas(1, 1) * y + to_canvas(1, 2);
        const int ix = static_cast<int>(std::floor(px));
        const int iy = static_cast<int>(std::floor(py));
        double wx[4], wy[4];
        CubicWeights(px - ix, wx);
        CubicWeights(py - iy, wy);
        int cols[4];
        for (int i = 0; i < 4; ++i)
          cols[i] =
              cv::borderInterpolate(ix - 1 + i, plane.cols, cv::BORDER_REFLECT);
        for (int c = 0; c < channels; ++c) {
          double sum = 0;
          for (int j = 0; j < 4; ++j) {
            const float* r = plane.ptr<float>(cv::borderInterpolate(
                iy - 1 + j, plane.rows, cv::BORDER_REFLECT));
            double row = 0;
            for (int i = 0; i < 4; ++i)
              row += wx[i] * r[cols[i] * channels + c];
            sum += wy[j] * row;
          }
          o[x * channels + c] = static_cast<float>(sum);
        }
      }
    }
  });
  return out;
}

cv::Mat Complement(const cv::Mat& m) {
  cv::Mat out;
  cv::subtract(cv::Scalar::all(1), m, out);
  return out;
}

cv::Matx23d Inverse(const cv::Matx23d& m) {
  cv::Matx33d h(m(0, 0), m(0, 1), m(0, 2), m(1, 0), m(1, 1), m(1, 2), 0, 0, 1);
  const cv::Matx33d i = h.inv();
  return cv::Matx23d(i(0, 0), i(0, 1), i(0, 2), i(1, 0), i(1, 1), i(1, 2));
}

cv::Matx23d Then(const cv::Matx23d& second, const cv::Matx23d& first) {
  cv::Matx33d a(second(0, 0), second(0, 1), second(0, 2), second(1, 0),
                second(1, 1), second(1, 2), 0, 0, 1);
  cv::Matx33d b(first(0, 0), first(0, 1), first(0, 2), first(1, 0), first(1, 1),
                first(1, 2), 0, 0, 1);
  const cv::Matx33d c = a * b;
  return cv::Matx23d(c(0, 0), c(0, 1), c(0, 2), c(1, 0), c(1, 1), c(1, 2));
}

}  // namespace edof_tools
