// SPDX-License-Identifier: Apache-2.0
// Continuous depth: a smooth relief for the background's nearness, and the
// defocus of a surface whose nearness varies per pixel, rendered as light
// scattered from thin depth slabs.
#ifndef EDOF_TOOLS_REALISTIC_DEPTH_H_
#define EDOF_TOOLS_REALISTIC_DEPTH_H_

#include <opencv2/core.hpp>

namespace edof_tools {

// Smooth random bumps over a canvas of `canvas`, a few across every
// `frame_width` pixels, in [-amplitude, amplitude] (CV_32FC1).
cv::Mat ReliefMap(cv::Size canvas, int frame_width, double amplitude,
                  unsigned seed);

// `colour` (linear light, CV_32FC3) defocused for a lens focused at
// nearness `focus`, where `nearness` (CV_32FC1) holds each pixel's nearness
// and `blur` is the disc radius across a whole focus range (nearness 0 to
// 1). The nearness is split into thin slabs by triangular weights that sum
// to one; each slab's light spreads by its own disc, and the spread light
// sums, so that light is conserved and no edge moves. Light beyond the image
// counts as none: the image needs a border as wide as the largest disc.
cv::Mat ScatterBlur(const cv::Mat& colour, const cv::Mat& nearness,
                    double focus, double blur);

// The disc radius of consecutive slabs differs by at most this many pixels.
constexpr double kSlabRadiusStep = 0.5;
// Intervals between slab centres: at least this many across any range of
// nearness, at most the other.
constexpr int kFewestSlabs = 24;
constexpr int kMostSlabs = 160;

}  // namespace edof_tools

#endif  // EDOF_TOOLS_REALISTIC_DEPTH_H_
