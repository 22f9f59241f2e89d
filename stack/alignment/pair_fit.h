// SPDX-License-Identifier: Apache-2.0
// The registration of two frames: coarse to fine on their pyramids from a
// shift that phase correlation finds, maximising their correlation
// (insensitive to gain and offset, so to the contrast lost with focus) by
// Gauss-Newton in the model asked for, a similarity or affine.
#ifndef EDOF_STACK_ALIGNMENT_PAIR_FIT_H_
#define EDOF_STACK_ALIGNMENT_PAIR_FIT_H_

#include <opencv2/core.hpp>

#include "alignment.h"
#include "alignment/pyramid.h"

namespace edof_stack {
namespace alignment {

// Gauss-Newton iterations at each level, at most.
constexpr int kIterations = 30;

// What one registration found.
struct PairFit {
  bool ok = false;
  double correlation = 0;
  cv::Matx23d to_input;  // template pixel -> input pixel, at working size
};

// Registers `in` to the template `t` (one level as FramePyramid holds it,
// CV_16UC1, or the finest level in encoded values, CV_8UC1) by Gauss-Newton on
// the squared difference after the best gain and offset. `m` maps template
// pixels to input pixels and is refined in place. Returns the correlation
// reached (with one iteration, the correlation at `m` as given), or NaN if
// the frames share no detail.
template <typename Pixel>
double RegisterLevel(const cv::Mat& t, const cv::Mat& t_valid,
                     const cv::Mat& in, const cv::Mat& in_valid, Motion motion,
                     cv::Matx23d* m, int iterations = kIterations);

// Registers `input` to `templ` from the level `first` (counted from the
// finest) down to the finest, starting from `start` (at working size).
PairFit Register(const FramePyramid& templ, const FramePyramid& input,
                 const cv::Matx23d& start, int first, Motion motion);

// A start for registering two neighbours: the translation that phase
// correlation finds at the coarsest level.
cv::Matx23d CoarseShift(const FramePyramid& templ, const FramePyramid& input);

// Frame a's working pixels mapped to frame b's, its neighbour: registered
// coarse to fine from the coarse shift with a as the template, then again
// the other way round on the finest level, and the two met halfway.
PairFit Link(const FramePyramid& a, const FramePyramid& b, int top,
             Motion motion);

}  // namespace alignment
}  // namespace edof_stack

#endif  // EDOF_STACK_ALIGNMENT_PAIR_FIT_H_
