// SPDX-License-Identifier: Apache-2.0
// The image operations that the scene and its rendering share: sRGB
// conversions, clamps, disc blurs and warps through 2x3 matrices.
#ifndef EDOF_TOOLS_REALISTIC_IMAGE_H_
#define EDOF_TOOLS_REALISTIC_IMAGE_H_

#include <opencv2/core.hpp>

namespace edof_tools {

// sRGB 8-bit (or its float equivalent in [0, 255]) -> linear float.
cv::Mat SrgbToLinear(const cv::Mat& srgb8);
// Linear float -> sRGB 8-bit, clamped to [0, 1] first.
cv::Mat LinearToSrgb8(const cv::Mat& linear);
// Linear float -> 16-bit linear, `scale` * value * 65535, clamped.
cv::Mat LinearTo16(const cv::Mat& linear, double scale);

cv::Mat Clamp01(const cv::Mat& m);
// 1 - m, per channel.
cv::Mat Complement(const cv::Mat& m);

// The disc of `radius` pixels with an antialiased rim, summing to 1.
cv::Mat DiscKernel(double radius);
// A copy of `image` (for radii under a quarter pixel) or its blur by the
// disc, reflected at the border.
cv::Mat DiscBlur(const cv::Mat& image, double radius);
// The image blurred per pixel by a disc of the radius in `radius`,
// interpolated between a ladder of radii up to `largest`.
cv::Mat VaryingDiscBlur(const cv::Mat& image, const cv::Mat& radius,
                        double largest);

// A plane of the canvas seen through `to_canvas` (frame pixel -> canvas
// pixel) in a frame of `size`.
cv::Mat Seen(const cv::Mat& plane, const cv::Matx23d& to_canvas, cv::Size size);

cv::Matx23d Inverse(const cv::Matx23d& m);
// `first`, then `second`.
cv::Matx23d Then(const cv::Matx23d& second, const cv::Matx23d& first);

}  // namespace edof_tools

#endif  // EDOF_TOOLS_REALISTIC_IMAGE_H_
