// SPDX-License-Identifier: Apache-2.0
// The stacking engine's definition written plainly, for the tests to hold
// the engine to: whole-image scores with plain loops, the best frame per
// pixel by the window and by a small box, the small box's frame near
// silhouettes, a median by sorting each box, and the pixels that these move
// copied from their frames.
#ifndef EDOF_TESTS_STACK_REFERENCE_H_
#define EDOF_TESTS_STACK_REFERENCE_H_

#include <opencv2/core.hpp>
#include <vector>

namespace stack_reference {

struct Settings {
  int window = 13;
  int consistency = 9;
  bool bgr = false;  // colour frames hold blue first
  int range = 255;   // 16-bit frames: the measure's range [0, range]
  // Pixels whose window holds frames silhouette_jump or more apart in the
  // filtered index, and not within window / 2 of the border, take there the
  // frame that scores best over silhouette_window boxes, if its score (as a
  // mean) is at least silhouette_share of the window's best.
  int silhouette_window = 3;
  int silhouette_jump = 2;
  float silhouette_share = 0.8f;
};

struct Result {
  cv::Mat composite;  // the frames' type
  cv::Mat index;      // CV_16UC1
};

// The focus score of every pixel of `frame` (CV_32FC1), -infinity where it
// has no data: alpha 0, or 0 in `valid` (CV_8UC1, or empty for none).
cv::Mat Scores(const cv::Mat& frame, const cv::Mat& valid,
               const Settings& settings);

// The measure's range of a 16-bit stack: the smallest 2^k - 1 (k >= 8) at or
// above its largest colour sample with data.
int Range(const std::vector<cv::Mat>& frames);

// Frames of one kind (CV_8UC(c) or CV_16UC(c), c = 1, 3, 4), each with its
// mask of pixels with data (`valid` empty, or an empty mask, for all).
Result Stack(const std::vector<cv::Mat>& frames, const Settings& settings,
             const std::vector<cv::Mat>& valid = {});

// The median of `index` (CV_16UC1) over size x size boxes, border
// replicated, by sorting each box.
cv::Mat Median(const cv::Mat& index, int size);

}  // namespace stack_reference

#endif  // EDOF_TESTS_STACK_REFERENCE_H_
