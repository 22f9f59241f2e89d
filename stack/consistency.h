// SPDX-License-Identifier: Apache-2.0
// The consistency filter: a median of the chosen frame index over a
// size x size box, the border replicated (as OpenCV's medianBlur), against
// isolated wrong picks and ragged seams. Any odd size, for any number of
// frames the index can hold. With few frames for the size (up to 256), a
// histogram per column that moves down a row at a time, and the box's
// histogram that adds the column coming in and takes away the one going
// out as it moves right (Perreault and Hebert's method), every count at
// once; the median is then read from blocks of 16 bins and the bins of one
// block. Otherwise a sliding histogram of the box (Huang's method), whose
// median is followed by a pointer that moves a bin, or a block of 256 bins,
// at a time.
#ifndef EDOF_STACK_CONSISTENCY_H_
#define EDOF_STACK_CONSISTENCY_H_

#include <cstddef>
#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

namespace edof_stack {

// One worker's histograms.
struct MedianBuffers {
  std::vector<uint16_t> counts;  // per frame index
  std::vector<uint32_t> blocks;  // per 256 frame indices
  std::vector<const uint16_t*> rows;
  // Up to 256 frames: each column's counts, then its counts per 16 frame
  // indices, in a stride of whole vectors, and the box's in the same order.
  std::vector<uint8_t> columns;
  std::vector<uint16_t> box;
};

class MedianFilter {
 public:
  // `size` is odd; the index holds values below `frames`.
  MedianFilter(int size, int frames);

  // Bytes of MedianBuffers for an index `cols` wide.
  size_t BufferBytes(int cols) const;
  // The most bytes of MedianBuffers for any number of frames up to `frames`.
  static size_t MostBufferBytes(int size, int frames, int cols);

  // Rows [begin, end) of `filtered` (CV_16UC1, the index's size) from
  // `index` (CV_16UC1).
  void FilterRows(const cv::Mat& index, int begin, int end, cv::Mat* filtered,
                  MedianBuffers* buffers) const;

 private:
  // Perreault and Hebert's method, for few frames.
  bool ByColumns() const;
  void FilterRowsByColumns(const cv::Mat& index, int begin, int end,
                           cv::Mat* filtered, MedianBuffers* buffers) const;

  int size_, half_, frames_, bins_;
};

}  // namespace edof_stack

#endif  // EDOF_STACK_CONSISTENCY_H_
