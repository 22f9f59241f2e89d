// SPDX-License-Identifier: Apache-2.0
// The consistency filter: a median of the chosen frame index over a
// size x size box, the border replicated (as OpenCV's medianBlur), against
// isolated wrong picks and ragged seams. Any odd size, for any number of
// frames the index can hold: a sliding histogram of the box (Huang's
// method), whose median is followed by a pointer that moves a bin, or a
// block of 256 bins, at a time.
#ifndef EDOF_STACK_CONSISTENCY_H_
#define EDOF_STACK_CONSISTENCY_H_

#include <cstddef>
#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

namespace edof_stack {

// One worker's histogram.
struct MedianBuffers {
  std::vector<uint16_t> counts;  // per frame index
  std::vector<uint32_t> blocks;  // per 256 frame indices
  std::vector<const uint16_t*> rows;
};

class MedianFilter {
 public:
  // `size` is odd; the index holds values below `frames`.
  MedianFilter(int size, int frames);

  // Bytes of MedianBuffers.
  size_t BufferBytes() const;

  // Rows [begin, end) of `filtered` (CV_16UC1, the index's size) from
  // `index` (CV_16UC1).
  void FilterRows(const cv::Mat& index, int begin, int end, cv::Mat* filtered,
                  MedianBuffers* buffers) const;

 private:
  int size_, half_, bins_;
};

}  // namespace edof_stack

#endif  // EDOF_STACK_CONSISTENCY_H_
