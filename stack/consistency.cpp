// SPDX-License-Identifier: Apache-2.0
#include "consistency.h"

#include <algorithm>

namespace edof_stack {

namespace {

constexpr int kBlockBits = 8;
constexpr int kBlock = 1 << kBlockBits;

// The histogram of the box around one pixel and its median, kept as the
// box slides along a row: `median` is the median bin and `below` the count
// of values in lower bins, so that below <= rank < below + counts[median]
// with rank the median's place, (size * size) / 2 from the lowest.
class SlidingMedian {
 public:
  SlidingMedian(int rank, MedianBuffers* buffers)
      : rank_(rank),
        counts_(buffers->counts.data()),
        blocks_(buffers->blocks.data()) {}

  void Add(uint16_t v) {
    ++counts_[v];
    ++blocks_[v >> kBlockBits];
    if (v < median_) ++below_;
  }
  void Remove(uint16_t v) {
    --counts_[v];
    --blocks_[v >> kBlockBits];
    if (v < median_) --below_;
  }

  // Moves the pointer to the median of what the box holds now.
  int Median() {
    // A whole block is passed at once where the pointer is at its edge and
    // the median lies beyond it.
    while (below_ > rank_) {  // the median lies lower
      const bool at_block = median_ >= kBlock && (median_ & (kBlock - 1)) == 0;
      const int previous =
          at_block ? int(blocks_[(median_ >> kBlockBits) - 1]) : 0;
      if (at_block && below_ - previous > rank_) {
        below_ -= previous;
        median_ -= kBlock;
      } else {
        below_ -= counts_[--median_];
      }
    }
    while (below_ + int(counts_[median_]) <= rank_) {  // the median lies higher
      const bool at_block = (median_ & (kBlock - 1)) == 0;
      const int block = at_block ? int(blocks_[median_ >> kBlockBits]) : 0;
      if (at_block && below_ + block <= rank_) {
        below_ += block;
        median_ += kBlock;
      } else {
        below_ += counts_[median_++];
      }
    }
    return median_;
  }

 private:
  const int rank_;
  uint16_t* counts_;
  uint32_t* blocks_;
  int median_ = 0;
  int below_ = 0;
};

}  // namespace

MedianFilter::MedianFilter(int size, int frames)
    : size_(size),
      half_(size / 2),
      bins_((frames + kBlock - 1) / kBlock * kBlock) {}

size_t MedianFilter::BufferBytes() const {
  return bins_ * sizeof(uint16_t) + bins_ / kBlock * sizeof(uint32_t) +
         size_ * sizeof(const uint16_t*);
}

void MedianFilter::FilterRows(const cv::Mat& index, int begin, int end,
                              cv::Mat* filtered, MedianBuffers* buffers) const {
  buffers->counts.assign(bins_, 0);
  buffers->blocks.assign(bins_ / kBlock, 0);
  buffers->rows.resize(size_);
  const int rows = index.rows, cols = index.cols;
  const auto clamp_col = [&](int x) {
    return std::min(std::max(x, 0), cols - 1);
  };
  const uint16_t* const* box_rows = buffers->rows.data();
  for (int y = begin; y < end; ++y) {
    for (int k = 0; k < size_; ++k)
      buffers->rows[k] =
          index.ptr<uint16_t>(std::min(std::max(y + k - half_, 0), rows - 1));
    SlidingMedian median((size_ * size_) / 2, buffers);
    const auto add_column = [&](int x) {
      for (int k = 0; k < size_; ++k) median.Add(box_rows[k][x]);
    };
    const auto remove_column = [&](int x) {
      for (int k = 0; k < size_; ++k) median.Remove(box_rows[k][x]);
    };
    for (int x = -half_; x <= half_; ++x) add_column(clamp_col(x));
    uint16_t* out = filtered->ptr<uint16_t>(y);
    for (int x = 0; x < cols; ++x) {
      out[x] = static_cast<uint16_t>(median.Median());
      if (x + 1 == cols) break;
      remove_column(clamp_col(x - half_));
      add_column(clamp_col(x + 1 + half_));
    }
    // Empty the histogram for the next row.
    for (int x = cols - 1 - half_; x <= cols - 1 + half_; ++x)
      remove_column(clamp_col(x));
  }
}

}  // namespace edof_stack
