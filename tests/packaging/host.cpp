// SPDX-License-Identifier: Apache-2.0
// A host built against an installed edof the way a user's program is: OpenCV
// makes the image and the map and converts them to the C structures, the
// library fills the map, and two of its values are checked against the
// header's formula.
#include <opencv2/core/types_c.h>

#include <cstdio>
#include <opencv2/core.hpp>

#include "edof.h"

namespace {

// Weights of the two kernels, as the header gives them.
const double kSmooth = 0.1111f, kEdge = 0.3333f, kCentre = -2.6667f;

}  // namespace

int main() {
  // Black, with one white pixel at (row 3, column 4).
  cv::Mat image(7, 9, CV_8UC3, cv::Scalar::all(0));
  image.at<cv::Vec3b>(3, 4) = cv::Vec3b(255, 255, 255);
  cv::Mat map(image.size(), CV_32F, cv::Scalar::all(99));
  IplImage image_header = cvIplImage(image);
  CvMat map_header = cvMat(map);
  ExtendDeepOfField(&image_header, &map_header);

  // Smoothing spreads kSmooth over the 3x3 block around the white pixel.
  // Two pixels away diagonally, only that block's corner is in reach.
  const float corner = static_cast<float>(kEdge * kSmooth);
  // On the white pixel: nine terms in the kernel's row-major order, each
  // added in double precision to the stored single-precision sum.
  float centre = 0;
  for (int k = 0; k < 9; ++k)
    centre = static_cast<float>((k == 4 ? kCentre : kEdge) * kSmooth + centre);

  const float got_corner = map.at<float>(5, 6),
              got_centre = map.at<float>(3, 4);
  std::printf("edof %s: %.8f beside, %.8f on the white pixel\n", EDOF_VERSION,
              got_corner, got_centre);
  return got_corner == corner && got_centre == centre &&
                 map.at<float>(0, 0) == 0.0f
             ? 0
             : 1;
}
