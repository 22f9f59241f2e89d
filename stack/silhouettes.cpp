// SPDX-License-Identifier: Apache-2.0
#include "silhouettes.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <opencv2/imgproc.hpp>

#include "scoring.h"

namespace edof_stack {

SilhouetteChoice::SilhouetteChoice(int window, int rows, int cols)
    : half_((window - 1) / 2), marks_(rows, cols, CV_8UC1) {}

void SilhouetteChoice::MarkRows(const cv::Mat& filtered, int begin, int end) {
  // The box's largest and smallest frame, over the band and the rows its
  // boxes reach (the border replicated, which leaves both unchanged).
  const int first = std::max(0, begin - half_);
  const cv::Mat rows =
      filtered.rowRange(first, std::min(filtered.rows, end + half_));
  const cv::Mat box = cv::getStructuringElement(
      cv::MORPH_RECT, cv::Size(2 * half_ + 1, 2 * half_ + 1));
  cv::Mat high, low;
  cv::dilate(rows, high, box, cv::Point(-1, -1), 1,
             cv::BORDER_REPLICATE | cv::BORDER_ISOLATED);
  cv::erode(rows, low, box, cv::Point(-1, -1), 1,
            cv::BORDER_REPLICATE | cv::BORDER_ISOLATED);
  for (int r = begin; r < end; ++r) {
    const uint16_t* h = high.ptr<uint16_t>(r - first);
    const uint16_t* l = low.ptr<uint16_t>(r - first);
    uint8_t* mark = marks_.ptr<uint8_t>(r);
    for (int x = 0; x < filtered.cols; ++x)
      mark[x] = h[x] - l[x] >= kSilhouetteJump;
  }
}

bool SilhouetteChoice::Gather() {
  row_start_.assign(marks_.rows + 1, 0);
  for (int r = 0; r < marks_.rows; ++r) {
    row_start_[r] = static_cast<int>(columns_.size());
    const uint8_t* mark = marks_.ptr<uint8_t>(r);
    for (int x = 0; x < marks_.cols; ++x)
      if (mark[x]) columns_.push_back(x);
  }
  row_start_[marks_.rows] = static_cast<int>(columns_.size());
  marks_.release();
  best_.assign(columns_.size(), -std::numeric_limits<float>::infinity());
  return !columns_.empty();
}

void SilhouetteChoice::TakeRows(int frame, const FrameView& view,
                                const float* map, int first_row, int begin,
                                int end, cv::Mat* index, cv::Mat* composite) {
  const int rows = index->rows, cols = index->cols;
  const int half = kSilhouetteWindow / 2;
  const size_t pixel = composite->elemSize();
  const bool may_lack_data = MayLackData(view);
  for (int r = begin; r < end; ++r) {
    for (int e = row_start_[r]; e < row_start_[r + 1]; ++e) {
      const int x = columns_[e];
      if (may_lack_data && !HasData(view, r, x)) continue;
      double sum = 0;
      for (int dy = -half; dy <= half; ++dy) {
        const float* m =
            map + static_cast<size_t>(Reflect(r + dy, rows) - first_row) * cols;
        for (int dx = -half; dx <= half; ++dx) sum += m[Reflect(x + dx, cols)];
      }
      const float score = static_cast<float>(sum);
      if (score > best_[e]) {
        best_[e] = score;
        index->ptr<uint16_t>(r)[x] = static_cast<uint16_t>(frame);
        std::memcpy(composite->ptr<uint8_t>(r) + pixel * x,
                    view.pixels.ptr<uint8_t>(r) + pixel * x, pixel);
      }
    }
  }
}

}  // namespace edof_stack
