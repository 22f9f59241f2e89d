// SPDX-License-Identifier: Apache-2.0
#include "fusion.h"

#include <cstring>

#include "fusion_scan.h"

namespace edof_stack {

// Flags are only set, never cleared, so the caller starts with zeros and results of several row
// ranges add up. `brought_in` needs an entry for every frame number in `filtered`.
void NoteFramesBroughtIn(const cv::Mat& index, const cv::Mat& filtered,
                         int begin, int end, std::vector<char>* brought_in) {
  for (int r = begin; r < end; ++r) {
    const uint16_t* first = index.ptr<uint16_t>(r);
    const uint16_t* now = filtered.ptr<uint16_t>(r);
    for (int x = NextChanged(first, now, 0, index.cols); x < index.cols;
         x = NextChanged(first, now, x + 1, index.cols))
      (*brought_in)[now[x]] = 1;
  }
}

// Pixels are copied as raw bytes, so the frame must have the composite's type, with any gains
// already applied. Only rows in the range are written.
void FuseRows(const FrameView& frame, int frame_index, const cv::Mat& index,
              cv::Mat* filtered, cv::Mat* composite, int begin, int end) {
  const uint16_t wanted = static_cast<uint16_t>(frame_index);
  const size_t pixel = composite->elemSize();
  const bool may_lack_data = MayLackData(frame);
  for (int r = begin; r < end; ++r) {
    const uint16_t* first = index.ptr<uint16_t>(r);
    uint16_t* now = filtered->ptr<uint16_t>(r);
    const uint8_t* in = frame.pixels.ptr<uint8_t>(r);
    uint8_t* out = composite->ptr<uint8_t>(r);
    for (int x = NextBroughtIn(first, now, wanted, 0, index.cols);
         x < index.cols;
         x = NextBroughtIn(first, now, wanted, x + 1, index.cols)) {
      // Restoring the first choice keeps `filtered` in step with the composite, which is left as
      // it is at this pixel.
      if (may_lack_data && !HasData(frame, r, x))
        now[x] = first[x];
      else
        std::memcpy(out + pixel * x, in + pixel * x, pixel);
    }
  }
}

// Works in two steps: the wanted positions of all rows are gathered first, then resampled in a
// single call. `filtered` is not changed until the gathering is done.
void FuseResampledRows(const FrameWarp& frame, int frame_index,
                       const cv::Mat& index, cv::Mat* filtered,
                       cv::Mat* composite, int begin, int end) {
  const uint16_t wanted = static_cast<uint16_t>(frame_index);
  std::vector<cv::Point> points;
  for (int r = begin; r < end; ++r) {
    const uint16_t* first = index.ptr<uint16_t>(r);
    const uint16_t* now = filtered->ptr<uint16_t>(r);
    for (int x = NextBroughtIn(first, now, wanted, 0, index.cols);
         x < index.cols;
         x = NextBroughtIn(first, now, wanted, x + 1, index.cols))
      points.emplace_back(x, r);
  }
  cv::Mat samples;
  std::vector<char> valid;
  frame.Sample(points, &samples, &valid);
  const size_t pixel = composite->elemSize();
  // Sample k belongs to points[k]: its pixel is row k of `samples` and its flag is valid[k], so
  // the order of `points` must not change after sampling.
  for (size_t k = 0; k < points.size(); ++k) {
    const cv::Point& p = points[k];
    if (valid[k])
      std::memcpy(composite->ptr(p.y, p.x), samples.ptr(static_cast<int>(k)),
                  pixel);
    else
      filtered->at<uint16_t>(p) = index.at<uint16_t>(p);
  }
}

}  // namespace edof_stack
