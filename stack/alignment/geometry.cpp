// SPDX-License-Identifier: Apache-2.0
#include "alignment/geometry.h"

#include <algorithm>
#include <cmath>

#include "alignment.h"

namespace edof_stack {
namespace alignment {

namespace {

// Carries 2 x 3 pixel maps through 3 x 3 matrices, whose implied last row (0, 0, 1) lets them be
// multiplied and inverted. Covered takes a stack's maps, has CoveredColumns cut each result row
// down to the interval that every map keeps inside the frame, and then searches those intervals
// for the largest rectangle. Nothing here keeps state between calls.
cv::Matx33d Homogeneous(const cv::Matx23d& m) {
  return cv::Matx33d(m(0, 0), m(0, 1), m(0, 2), m(1, 0), m(1, 1), m(1, 2), 0, 0,
                     1);
}

cv::Matx23d Affine(const cv::Matx33d& m) {
  return cv::Matx23d(m(0, 0), m(0, 1), m(0, 2), m(1, 0), m(1, 1), m(1, 2));
}

}  // namespace

cv::Matx23d Compose(const cv::Matx23d& a, const cv::Matx23d& b) {
  return Affine(Homogeneous(a) * Homogeneous(b));
}

cv::Matx23d Invert(const cv::Matx23d& m) {
  // The linear part has to be invertible: OpenCV returns a zero matrix for a singular one, without
  // an error.
  return Affine(Homogeneous(m).inv());
}

cv::Point2d Apply(const cv::Matx23d& m, cv::Point2d p) {
  return {m(0, 0) * p.x + m(0, 1) * p.y + m(0, 2),
          m(1, 0) * p.x + m(1, 1) * p.y + m(1, 2)};
}

std::vector<cv::Point2d> Corners(cv::Size size) {
  const double r = size.width - 1, b = size.height - 1;
  return {{0, 0}, {r, 0}, {r, b}, {0, b}};
}

double LargestCornerChange(const cv::Matx23d& a, const cv::Matx23d& b,
                           cv::Size size) {
  double largest = 0;
  for (const cv::Point2d& c : Corners(size))
    largest = std::max(largest, cv::norm(Apply(a, c) - Apply(b, c)));
  return largest;
}

cv::Matx23d NearestSimilarity(const cv::Matx23d& m, cv::Size size) {
  // The variance of the pixel coordinates 0 .. n - 1, (n^2 - 1) / 12: 2 for a width of 5. These
  // weights make p and q the least-squares fit, so the longer side counts for more. An image of a
  // single pixel would leave 0 / 0.
  const double wx = (double(size.width) * size.width - 1) / 12.0;
  const double wy = (double(size.height) * size.height - 1) / 12.0;
  const double p = (wx * m(0, 0) + wy * m(1, 1)) / (wx + wy);
  const double q = (wx * m(1, 0) - wy * m(0, 1)) / (wx + wy);
  const cv::Point2d c((size.width - 1) / 2.0, (size.height - 1) / 2.0);
  const cv::Point2d mc = Apply(m, c);
  return cv::Matx23d(p, -q, mc.x - (p * c.x - q * c.y), q, p,
                     mc.y - (q * c.x + p * c.y));
}

// Doubling the coordinates on both sides leaves the linear part alone and doubles the shift.
cv::Matx23d ToFiner(const cv::Matx23d& m) {
  return cv::Matx23d(m(0, 0), m(0, 1), 2 * m(0, 2), m(1, 0), m(1, 1),
                     2 * m(1, 2));
}

cv::Matx23d ToCoarser(const cv::Matx23d& m) {
  return cv::Matx23d(m(0, 0), m(0, 1), m(0, 2) / 2, m(1, 0), m(1, 1),
                     m(1, 2) / 2);
}

std::vector<cv::Vec2i> CoveredColumns(
    const std::vector<cv::Matx23d>& transforms, cv::Size frame, cv::Size size) {
  std::vector<cv::Vec2i> rows(size.height);
  const double tolerance = 1e-9;
  for (int y = 0; y < size.height; ++y) {
    double lo = 0, hi = size.width - 1;
    for (const cv::Matx23d& m : transforms)
      for (int k = 0; k < 2; ++k) {
        // 0 <= a x + b <= limit, with a = m(k, 0), b = m(k, 1) y + m(k, 2).
        const double a = m(k, 0), b = m(k, 1) * y + m(k, 2);
        const double limit = (k == 0 ? frame.width : frame.height) - 1;
        if (std::fabs(a) < 1e-12) {
          // The column has no influence here, so the row is kept or lost whole. Later max and min
          // steps cannot reopen the interval (1, 0).
          if (b < -tolerance || b > limit + tolerance) lo = 1, hi = 0;
          continue;
        }
        // The tolerance keeps a column that lands exactly on the border from being lost to
        // rounding. With a = 1, b = 1.5 and limit 9, x runs from -1.5 to 7.5, which leaves columns
        // 0 to 7.
        double x0 = (-tolerance - b) / a, x1 = (limit + tolerance - b) / a;
        if (x0 > x1) std::swap(x0, x1);
        lo = std::max(lo, x0);
        hi = std::min(hi, x1);
      }
    // An interval between two whole columns, say 3.2 to 3.8, becomes (4, 3), which also reads as
    // empty.
    rows[y] = lo <= hi ? cv::Vec2i(static_cast<int>(std::ceil(lo)),
                                   static_cast<int>(std::floor(hi)))
                       : cv::Vec2i(1, 0);
  }
  return rows;
}

}  // namespace alignment

cv::Rect Aligner::Covered(const std::vector<FrameTransform>& transforms,
                          cv::Size size) {
  std::vector<cv::Matx23d> maps;
  for (const FrameTransform& t : transforms) maps.push_back(t.to_frame);
  const std::vector<cv::Vec2i> rows =
      alignment::CoveredColumns(maps, size, size);
  // The covered region is convex: for each first row, widen downwards while
  // the shared interval stays non-empty.
  cv::Rect best;
  long long best_area = 0;
  for (int y0 = 0; y0 < size.height; ++y0) {
    int lo = rows[y0][0], hi = rows[y0][1];
    for (int y1 = y0; y1 < size.height && lo <= hi; ++y1) {
      lo = std::max(lo, rows[y1][0]);
      hi = std::min(hi, rows[y1][1]);
      if (lo > hi) break;
      const long long area = (hi - lo + 1LL) * (y1 - y0 + 1);
      // Of equal areas the first found stays; with no covered row the result is the empty
      // rectangle.
      if (area > best_area) {
        best_area = area;
        best = cv::Rect(lo, y0, hi - lo + 1, y1 - y0 + 1);
      }
    }
  }
  return best;
}

}  // namespace edof_stack
