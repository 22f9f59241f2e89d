#include "focus_map.h"

#include <opencv2/core/core_c.h>

namespace edof_cli {

cv::Mat ComputeFocusMap(ExtendDeepOfFieldFunction extend, const cv::Mat& bgr) {
  CV_Assert(bgr.type() == CV_8UC3);
  cv::Mat map(bgr.rows, bgr.cols, CV_32FC1);  // continuous: no row padding
  IplImage image = cvIplImage();
  image.nChannels = 3;
  image.depth = IPL_DEPTH_8U;
  image.width = bgr.cols;
  image.height = bgr.rows;
  image.widthStep = static_cast<int>(bgr.step[0]);
  image.imageSize = image.widthStep * bgr.rows;
  image.imageData = reinterpret_cast<char*>(const_cast<uchar*>(bgr.data));
  image.imageDataOrigin = image.imageData;
  CvMat out = cvMat(map.rows, map.cols, CV_32FC1, map.data);
  extend(&image, &out);
  return map;
}

}  // namespace edof_cli
