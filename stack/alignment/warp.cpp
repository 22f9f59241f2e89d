// SPDX-License-Identifier: Apache-2.0
// The resampling of a frame into the reference geometry, in bands of rows on
// the engine's workers, or at single pixels, which come out bit for bit as
// in the bands.
#include <algorithm>

#include "alignment.h"
#include "alignment/geometry.h"
#include "worker_pool.h"

namespace edof_stack {

namespace {

// Frames are resampled in bands of this many rows, each on a worker.
constexpr int kWarpRows = 32;

}  // namespace

void Aligner::Warp(const cv::Mat& frame, const FrameTransform& transform,
                   cv::Size size, WorkerPool* pool, cv::Mat* warped,
                   cv::Mat* valid) {
  warped->create(size, frame.type());
  valid->create(size, CV_8UC1);
  const FrameWarp warp(frame, transform, size);
  const int bands = (size.height + kWarpRows - 1) / kWarpRows;
  pool->Run(bands, [&](int, int band) {
    const int top = band * kWarpRows;
    const int bottom = std::min(size.height, top + kWarpRows);
    cv::Mat rows = warped->rowRange(top, bottom);
    cv::Mat rows_valid = valid->rowRange(top, bottom);
    warp.Rows(top, bottom, &rows, &rows_valid);
  });
}

FrameWarp::FrameWarp(const cv::Mat& frame, const FrameTransform& transform,
                     cv::Size size)
    : frame_(frame),
      resampler_(frame, transform.to_frame, size),
      size_(size),
      columns_(
          alignment::CoveredColumns({transform.to_frame}, frame.size(), size)) {
  if (frame.channels() == 4) {
    cv::Mat alpha;
    cv::extractChannel(frame, alpha, 3);
    opaque_ = alpha != 0;
  }
}

bool FrameWarp::HasData(cv::Point p) const {
  // Where the source point lies within the frame's pixel centres.
  if (p.x < columns_[p.y][0] || p.x > columns_[p.y][1]) return false;
  if (opaque_.empty()) return true;
  // Transparent where any of the (up to) four source pixels that a bilinear
  // weight would reach is.
  const auto [x, y] = resampler_.SourceOf(p);
  for (int j = 0; j <= (y.fraction != 0); ++j)
    for (int i = 0; i <= (x.fraction != 0); ++i) {
      const cv::Point q(x.pixel + i, y.pixel + j);
      if (q.x < 0 || q.y < 0 || q.x >= opaque_.cols || q.y >= opaque_.rows ||
          opaque_.at<uchar>(q) == 0)
        return false;
    }
  return true;
}

void FrameWarp::Rows(int first, int last, cv::Mat* warped,
                     cv::Mat* valid) const {
  resampler_.Rows(first, last, warped);
  valid->create(last - first, size_.width, CV_8UC1);
  for (int y = first; y < last; ++y) {
    uchar* row = valid->ptr<uchar>(y - first);
    std::fill(row, row + size_.width, 0);
    const int begin = std::max(0, columns_[y][0]);
    const int end = std::min(size_.width - 1, columns_[y][1]);
    if (opaque_.empty()) {
      if (begin <= end) std::fill(row + begin, row + end + 1, 255);
      continue;
    }
    for (int x = begin; x <= end; ++x) row[x] = HasData({x, y}) ? 255 : 0;
  }
}

void FrameWarp::Sample(const std::vector<cv::Point>& points, cv::Mat* samples,
                       std::vector<char>* valid) const {
  const int count = static_cast<int>(points.size());
  valid->assign(count, 0);
  if (count == 0) {
    samples->release();
    return;
  }
  samples->create(count, 1, frame_.type());
  for (int k = 0; k < count; ++k) {
    resampler_.Pixel(points[k], samples->ptr(k));
    (*valid)[k] = HasData(points[k]);
  }
}

}  // namespace edof_stack
