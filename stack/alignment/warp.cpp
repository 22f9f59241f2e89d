// SPDX-License-Identifier: Apache-2.0
// The resampling of a frame into the reference geometry: warpAffine's own
// fixed-point arithmetic, so that a band of rows, or single pixels, come out
// bit for bit as warpAffine would resample the whole frame.
#include <algorithm>
#include <opencv2/imgproc.hpp>

#include "alignment.h"
#include "alignment/geometry.h"
#include "worker_pool.h"

namespace edof_stack {

namespace {

// Frames are resampled in bands of this many rows, each on a worker.
constexpr int kWarpRows = 16;
// Pixels resampled one by one go to OpenCV in rows of this many.
constexpr int kPointsPerRow = 4096;

// Where warpAffine (with WARP_INVERSE_MAP) samples the frame for the result's
// pixel `p`, as remap's fixed-point map: the integer source pixel and the
// index of the 1/32-pixel fraction. The arithmetic is OpenCV's own: the
// column's part and the row's part rounded to 1/1024 pixel apart, summed,
// then reduced to 1/32 pixel.
struct FixedPoint {
  cv::Vec2s pixel;
  uint16_t fraction;
};

FixedPoint WarpAffineMapOf(const cv::Matx23d& m, cv::Point p) {
  constexpr int kAbBits = std::max(10, static_cast<int>(cv::INTER_BITS));
  constexpr int kAbScale = 1 << kAbBits;
  constexpr int kRoundDelta = kAbScale / cv::INTER_TAB_SIZE / 2;
  const int x0 = cv::saturate_cast<int>((m(0, 1) * p.y + m(0, 2)) * kAbScale) +
                 kRoundDelta;
  const int y0 = cv::saturate_cast<int>((m(1, 1) * p.y + m(1, 2)) * kAbScale) +
                 kRoundDelta;
  const int x = (x0 + cv::saturate_cast<int>(m(0, 0) * p.x * kAbScale)) >>
                (kAbBits - cv::INTER_BITS);
  const int y = (y0 + cv::saturate_cast<int>(m(1, 0) * p.x * kAbScale)) >>
                (kAbBits - cv::INTER_BITS);
  FixedPoint f;
  f.pixel = cv::Vec2s(cv::saturate_cast<short>(x >> cv::INTER_BITS),
                      cv::saturate_cast<short>(y >> cv::INTER_BITS));
  f.fraction = static_cast<uint16_t>((y & (cv::INTER_TAB_SIZE - 1)) *
                                         cv::INTER_TAB_SIZE +
                                     (x & (cv::INTER_TAB_SIZE - 1)));
  return f;
}

}  // namespace

void Aligner::Warp(const cv::Mat& frame, const FrameTransform& transform,
                   cv::Size size, WorkerPool* pool, cv::Mat* warped,
                   cv::Mat* valid) {
  warped->create(size, frame.type());
  valid->create(size, CV_8UC1);
  // What warpAffine computes, but in bands of kWarpRows rows on every
  // worker: warpAffine spreads a frame of a few megapixels over only a few.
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
      to_frame_(transform.to_frame),
      size_(size),
      columns_(
          alignment::CoveredColumns({transform.to_frame}, frame.size(), size)) {
  if (frame.channels() == 4) {
    // Transparent where any of the four source pixels nearest the point is.
    std::vector<cv::Mat> planes;
    cv::split(frame, planes);
    opaque_ = planes[3] != 0;
  }
}

bool FrameWarp::Covered(cv::Point p) const {
  // Where the source point lies within the frame's pixel centres.
  return p.x >= columns_[p.y][0] && p.x <= columns_[p.y][1];
}

void FrameWarp::Remap(const cv::Mat& map, const cv::Mat& fraction,
                      cv::Mat* resampled, cv::Mat* opaque) const {
  // warpAffine remaps blocks of the result through such maps, and remap's
  // value at a point depends on its map entry alone.
  cv::remap(frame_, *resampled, map, fraction, cv::INTER_LANCZOS4,
            cv::BORDER_REPLICATE);
  if (opaque_.empty()) {
    opaque->release();
    return;
  }
  cv::Mat warped_opaque;
  cv::remap(opaque_, warped_opaque, map, fraction, cv::INTER_LINEAR,
            cv::BORDER_CONSTANT, cv::Scalar(0));
  *opaque = warped_opaque == 255;
}

void FrameWarp::Rows(int first, int last, cv::Mat* warped,
                     cv::Mat* valid) const {
  cv::Mat map(last - first, size_.width, CV_16SC2);
  cv::Mat fraction(last - first, size_.width, CV_16UC1);
  valid->create(last - first, size_.width, CV_8UC1);
  for (int y = first; y < last; ++y) {
    cv::Vec2s* pixel = map.ptr<cv::Vec2s>(y - first);
    uint16_t* part = fraction.ptr<uint16_t>(y - first);
    uchar* row = valid->ptr<uchar>(y - first);
    for (int x = 0; x < size_.width; ++x) {
      const FixedPoint f = WarpAffineMapOf(to_frame_, {x, y});
      pixel[x] = f.pixel;
      part[x] = f.fraction;
      row[x] = Covered({x, y}) ? 255 : 0;
    }
  }
  cv::Mat opaque;
  Remap(map, fraction, warped, &opaque);
  if (!opaque.empty()) *valid &= opaque;
}

void FrameWarp::Sample(const std::vector<cv::Point>& points, cv::Mat* samples,
                       std::vector<char>* valid) const {
  const int count = static_cast<int>(points.size());
  valid->assign(count, 0);
  if (count == 0) {
    samples->release();
    return;
  }
  // remap takes maps of fewer than 2^15 columns: the points go in rows of
  // kPointsPerRow.
  const int rows = (count + kPointsPerRow - 1) / kPointsPerRow;
  cv::Mat map(rows, kPointsPerRow, CV_16SC2, cv::Scalar::all(0));
  cv::Mat fraction(rows, kPointsPerRow, CV_16UC1, cv::Scalar(0));
  for (int k = 0; k < count; ++k) {
    const FixedPoint f = WarpAffineMapOf(to_frame_, points[k]);
    map.at<cv::Vec2s>(k / kPointsPerRow, k % kPointsPerRow) = f.pixel;
    fraction.at<uint16_t>(k / kPointsPerRow, k % kPointsPerRow) = f.fraction;
  }
  cv::Mat resampled, opaque;
  Remap(map, fraction, &resampled, &opaque);
  // One sample a row.
  *samples = resampled.reshape(frame_.channels(), rows * kPointsPerRow)
                 .rowRange(0, count)
                 .clone();
  if (!opaque.empty()) opaque = opaque.reshape(1, rows * kPointsPerRow);
  for (int k = 0; k < count; ++k)
    (*valid)[k] =
        Covered(points[k]) && (opaque.empty() || opaque.at<uchar>(k) != 0);
}

}  // namespace edof_stack
