// SPDX-License-Identifier: Apache-2.0
#include "focus_map.h"

#include <opencv2/core/core_c.h>

#include <cmath>
#include <opencv2/imgproc.hpp>

namespace edof_cli {

// Brings an image to 8-bit three-channel form and runs the library's focus function on it.
// ComputeFocusMap asserts the type that FocusInput produces, and passes both matrices as headers
// over their own pixels, without a copy.
cv::Mat FocusInput(const cv::Mat& image) {
  cv::Mat eight = image;
  // Dividing by 257 maps the whole 16-bit range onto the whole 8-bit one: 65535 / 257 = 255.
  if (image.depth() == CV_16U) image.convertTo(eight, CV_8U, 1.0 / 257.0);
  cv::Mat bgr;
  switch (eight.channels()) {
    case 1:
      cv::cvtColor(eight, bgr, cv::COLOR_GRAY2BGR);
      break;
    case 4:
      cv::cvtColor(eight, bgr, cv::COLOR_BGRA2BGR);
      break;
    default:
      bgr = eight;
  }
  return bgr;
}

bool ComputeFocusMap(ExtendDeepOfFieldFunction extend, const cv::Mat& bgr,
                     cv::Mat* map) {
  CV_Assert(bgr.type() == CV_8UC3);
  map->create(bgr.rows, bgr.cols, CV_32FC1);  // continuous: no row padding
  IplImage image = cvIplImage();
  image.nChannels = 3;
  image.depth = IPL_DEPTH_8U;
  image.width = bgr.cols;
  image.height = bgr.rows;
  // In bytes, and more than 3 * cols if `bgr` is a view into a wider matrix.
  image.widthStep = static_cast<int>(bgr.step[0]);
  image.imageSize = image.widthStep * bgr.rows;
  image.imageData = reinterpret_cast<char*>(const_cast<uchar*>(bgr.data));
  image.imageDataOrigin = image.imageData;
  CvMat out = cvMat(map->rows, map->cols, CV_32FC1, map->data);
  extend(&image, &out);
  return !std::isnan(map->at<float>(0, 0));
}

}  // namespace edof_cli
