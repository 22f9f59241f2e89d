// SPDX-License-Identifier: Apache-2.0
// The focus map of an image through the loaded library, over headers that
// point into OpenCV matrices.
#ifndef EDOF_CLI_FOCUS_MAP_H_
#define EDOF_CLI_FOCUS_MAP_H_

#include <opencv2/core.hpp>

#include "edof.h"

namespace edof_cli {

// The 8-bit three-channel image whose focus map is computed: 16-bit values
// reduced to 8 bits, grey widened to three channels, alpha dropped.
cv::Mat FocusInput(const cv::Mat& image);

// `bgr` is 8-bit three-channel; sets `map` to its CV_32F map, as the library
// computes it. Returns false if the library could not get its working
// storage (it then fills the map with NaN, which no real map holds).
bool ComputeFocusMap(ExtendDeepOfFieldFunction extend, const cv::Mat& bgr,
                     cv::Mat* map);

}  // namespace edof_cli

#endif  // EDOF_CLI_FOCUS_MAP_H_
