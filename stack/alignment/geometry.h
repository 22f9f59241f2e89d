// SPDX-License-Identifier: Apache-2.0
// The geometry that alignment works in: 2 x 3 affine maps between pixel
// grids, their composition and inverse, the similarity nearest to one, maps
// between pyramid levels, and the area that maps cover.
#ifndef EDOF_STACK_ALIGNMENT_GEOMETRY_H_
#define EDOF_STACK_ALIGNMENT_GEOMETRY_H_

#include <opencv2/core.hpp>
#include <vector>

namespace edof_stack {
namespace alignment {

// a after b: a(b(x)).
cv::Matx23d Compose(const cv::Matx23d& a, const cv::Matx23d& b);

cv::Matx23d Invert(const cv::Matx23d& m);

cv::Point2d Apply(const cv::Matx23d& m, cv::Point2d p);

// The corners' pixel centres of an image of `size`: top left, top right,
// bottom right, bottom left.
std::vector<cv::Point2d> Corners(cv::Size size);

// The largest distance between the images of a corner of `size` under `a`
// and under `b`.
double LargestCornerChange(const cv::Matx23d& a, const cv::Matx23d& b,
                           cv::Size size);

// The similarity nearest to an affine map over an image of `size`: the one
// whose displacement differs least from the affine's, in the mean square
// over the image, with the two agreeing at its centre.
cv::Matx23d NearestSimilarity(const cv::Matx23d& m, cv::Size size);

// A transform at a pyramid level from the one at the level above it
// (finer: pyrDown's pixel (x, y) is the finer level's (2x, 2y)).
cv::Matx23d ToFiner(const cv::Matx23d& m);

// The inverse of ToFiner: the transform one level coarser.
cv::Matx23d ToCoarser(const cv::Matx23d& m);

// Per row of a result of `size`, the columns [first, last] whose image under
// every transform falls inside a frame of `frame` pixels (pixel centres 0 ..
// frame - 1): a convex region, so one interval per row (first > last if the
// row has none).
std::vector<cv::Vec2i> CoveredColumns(
    const std::vector<cv::Matx23d>& transforms, cv::Size frame, cv::Size size);

}  // namespace alignment
}  // namespace edof_stack

#endif  // EDOF_STACK_ALIGNMENT_GEOMETRY_H_
