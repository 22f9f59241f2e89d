// SPDX-License-Identifier: Apache-2.0
#include "silhouettes.h"

#include <algorithm>
#include <opencv2/imgproc.hpp>

#include "scoring.h"

namespace edof_stack {

void DropWeakSmallChoices(const cv::Mat& best, const cv::Mat& small_best,
                          int begin, int end, cv::Mat* small_index) {
  // The window's score is a mean, the small box's a sum over its pixels.
  const float least = kSmallScoreShare * (kSmallWindow * kSmallWindow);
  for (int r = begin; r < end; ++r) {
    const float* window = best.ptr<float>(r);
    const float* small = small_best.ptr<float>(r);
    uint16_t* index = small_index->ptr<uint16_t>(r);
    for (int x = 0; x < best.cols; ++x)
      if (small[x] < least * window[x]) index[x] = kNoSmallChoice;
  }
}

void ChooseNearSilhouettes(const cv::Mat& jumps, const cv::Mat& small_index,
                           int window, int begin, int end, cv::Mat* chosen) {
  // The box's largest and smallest frame, from the band and the rows its
  // boxes reach; the border replicated, which leaves both as they are.
  const int half = window / 2;
  const int first = std::max(0, begin - half);
  const cv::Mat rows = jumps.rowRange(first, std::min(jumps.rows, end + half));
  const cv::Mat box =
      cv::getStructuringElement(cv::MORPH_RECT, cv::Size(window, window));
  cv::Mat high, low;
  cv::dilate(rows, high, box, cv::Point(-1, -1), 1,
             cv::BORDER_REPLICATE | cv::BORDER_ISOLATED);
  cv::erode(rows, low, box, cv::Point(-1, -1), 1,
            cv::BORDER_REPLICATE | cv::BORDER_ISOLATED);
  // Within half a window of the border the small box does not decide.
  const int rows_end = std::min(end, jumps.rows - half);
  for (int r = std::max(begin, half); r < rows_end; ++r) {
    const uint16_t* h = high.ptr<uint16_t>(r - first);
    const uint16_t* l = low.ptr<uint16_t>(r - first);
    const uint16_t* small = small_index.ptr<uint16_t>(r);
    uint16_t* out = chosen->ptr<uint16_t>(r);
    for (int x = half; x < jumps.cols - half; ++x)
      if (h[x] - l[x] >= kSilhouetteJump && small[x] != kNoSmallChoice)
        out[x] = small[x];
  }
}

}  // namespace edof_stack
