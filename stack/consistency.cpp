// SPDX-License-Identifier: Apache-2.0
#include "consistency.h"

#include <algorithm>

namespace edof_stack {

namespace {

constexpr int kBlockBits = 8;
constexpr int kBlock = 1 << kBlockBits;

// By columns: up to this many frames (so a column's counts, at most 255
// with the largest size, fit a byte), blocks of 16 bins, and strides of
// whole 16-lane vectors.
constexpr int kColumnsMostFrames = 256;
constexpr int kColumnsMostSize = 255;
constexpr int kFineBits = 4;
constexpr int kFine = 1 << kFineBits;
constexpr int kLanes = 16;

int RoundUp(int value, int step) { return (value + step - 1) / step * step; }

// By columns: a column's fine bins, then its blocks, in `stride` bytes.
int FineBins(int frames) { return RoundUp(frames, kFine); }
int ColumnStride(int frames) {
  return RoundUp(FineBins(frames) + FineBins(frames) / kFine, kLanes);
}

// The box's counts with the column coming in added and the one going out
// taken away, every bin at once.
void Slide(uint16_t* __restrict box, const uint8_t* __restrict in,
           const uint8_t* __restrict out, int stride) {
  for (int i = 0; i < stride; i += kLanes)
    for (int j = 0; j < kLanes; ++j)
      box[i + j] = static_cast<uint16_t>(box[i + j] + in[i + j] - out[i + j]);
}

// The bin holding the value of rank `rank`: its block, then the bin in it.
int MedianOf(const uint16_t* box, int fine, int rank) {
  const uint16_t* blocks = box + fine;
  int below = 0, block = 0;
  while (below + blocks[block] <= rank) below += blocks[block++];
  int bin = block << kFineBits;
  while (below + box[bin] <= rank) below += box[bin++];
  return bin;
}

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
      frames_(frames),
      bins_(RoundUp(frames, kBlock)) {}

// By columns a pixel costs a vector step per 16 bytes of a column's counts,
// whatever the size; by Huang's method two counts per row of the box, which
// take about as long as a vector step (median_benchmark).
bool MedianFilter::ByColumns() const {
  return frames_ <= kColumnsMostFrames && size_ <= kColumnsMostSize &&
         ColumnStride(frames_) / kLanes <= size_;
}

size_t MedianFilter::BufferBytes(int cols) const {
  if (ByColumns()) {
    const size_t stride = ColumnStride(frames_);
    return size_t(cols) * stride + stride * sizeof(uint16_t);
  }
  return bins_ * sizeof(uint16_t) + bins_ / kBlock * sizeof(uint32_t) +
         size_ * sizeof(const uint16_t*);
}

// Either method needs more with more frames: the most is Huang's with all
// the frames or the columns' with the most frames they take.
size_t MedianFilter::MostBufferBytes(int size, int frames, int cols) {
  const size_t most = MedianFilter(size, frames).BufferBytes(cols);
  for (int f = std::min(frames, kColumnsMostFrames); f >= 1; --f) {
    const MedianFilter fewer(size, f);
    if (fewer.ByColumns()) return std::max(most, fewer.BufferBytes(cols));
  }
  return most;
}

void MedianFilter::FilterRowsByColumns(const cv::Mat& index, int begin, int end,
                                       cv::Mat* filtered,
                                       MedianBuffers* buffers) const {
  std::vector<uint16_t>().swap(buffers->counts);
  std::vector<uint32_t>().swap(buffers->blocks);
  std::vector<const uint16_t*>().swap(buffers->rows);
  const int rows = index.rows, cols = index.cols;
  const int fine = FineBins(frames_), stride = ColumnStride(frames_);
  buffers->columns.assign(size_t(cols) * stride, 0);
  buffers->box.resize(stride);
  uint8_t* const columns = buffers->columns.data();
  uint16_t* const box = buffers->box.data();
  const auto clamp_row = [&](int y) {
    return std::min(std::max(y, 0), rows - 1);
  };
  const auto column = [&](int x) {
    return columns + size_t(std::min(std::max(x, 0), cols - 1)) * stride;
  };
  // Every column's counts with row `y` (in the index) added or taken away.
  const auto count_row = [&](int y, int step) {
    const uint16_t* row = index.ptr<uint16_t>(y);
    uint8_t* counts = columns;
    for (int x = 0; x < cols; ++x, counts += stride) {
      const int v = row[x];
      counts[v] = static_cast<uint8_t>(counts[v] + step);
      counts[fine + (v >> kFineBits)] =
          static_cast<uint8_t>(counts[fine + (v >> kFineBits)] + step);
    }
  };
  for (int k = -half_; k <= half_; ++k) count_row(clamp_row(begin + k), 1);
  const int rank = (size_ * size_) / 2;
  for (int y = begin; y < end; ++y) {
    if (y > begin) {
      const int leaving = clamp_row(y - 1 - half_);
      const int coming = clamp_row(y + half_);
      if (leaving != coming) {
        count_row(coming, 1);
        count_row(leaving, -1);
      }
    }
    std::fill(box, box + stride, 0);
    for (int x = -half_; x <= half_; ++x) {
      const uint8_t* counts = column(x);
      for (int i = 0; i < stride; ++i)
        box[i] = static_cast<uint16_t>(box[i] + counts[i]);
    }
    uint16_t* out = filtered->ptr<uint16_t>(y);
    for (int x = 0; x < cols; ++x) {
      out[x] = static_cast<uint16_t>(MedianOf(box, fine, rank));
      if (x + 1 == cols) break;
      const uint8_t* in = column(x + 1 + half_);
      const uint8_t* gone = column(x - half_);
      if (in != gone) Slide(box, in, gone, stride);
    }
  }
}

void MedianFilter::FilterRows(const cv::Mat& index, int begin, int end,
                              cv::Mat* filtered, MedianBuffers* buffers) const {
  if (ByColumns()) {
    FilterRowsByColumns(index, begin, end, filtered, buffers);
    return;
  }
  std::vector<uint8_t>().swap(buffers->columns);
  std::vector<uint16_t>().swap(buffers->box);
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
