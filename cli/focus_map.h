// The focus map of an image through the loaded library, over headers that
// point into OpenCV matrices.
#ifndef EDOF_CLI_FOCUS_MAP_H_
#define EDOF_CLI_FOCUS_MAP_H_

#include <opencv2/core.hpp>

#include "edof.h"

namespace edof_cli {

// `bgr` is 8-bit three-channel; returns its CV_32F map, as the library
// computes it.
cv::Mat ComputeFocusMap(ExtendDeepOfFieldFunction extend, const cv::Mat& bgr);

}  // namespace edof_cli

#endif  // EDOF_CLI_FOCUS_MAP_H_
