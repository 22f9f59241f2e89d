// Focus stacking: per pixel, the frame whose focus measure, aggregated over
// a small window, is strongest; then a consistency filter on the chosen
// frame index against isolated wrong picks and seams.
#ifndef EDOF_CLI_FOCUS_STACK_H_
#define EDOF_CLI_FOCUS_STACK_H_

#include <functional>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "edof.h"
#include "image_reader.h"

namespace edof_cli {

struct StackOptions {
  int window = 13;      // side of the box that aggregates |focus|^0.65
  int consistency = 9;  // side of the median filter on the index (1: none)
  int threads = 1;
};

struct StackResult {
  cv::Mat fused;  // the frames' own type
  cv::Mat index;  // CV_16U: the chosen frame per pixel
};

// Called after each frame: frames done, frames in all.
using Progress = std::function<void(int done, int total)>;

// Memory stays bounded by a few frames: each worker holds one frame; the
// running best score, index and composite are kept once. Sets `error` and
// returns false if a frame cannot be read or does not match the first, or
// memory runs out while one is processed. May throw std::bad_alloc or
// cv::Exception when the running state itself cannot be allocated.
bool StackFrames(const std::vector<FrameFile>& frames,
                 ExtendDeepOfFieldFunction extend, const StackOptions& options,
                 const Progress& progress, StackResult* result,
                 std::string* error);

// The depth map: frame i of n as round(255 i / (n - 1)).
cv::Mat DepthImage(const cv::Mat& index, int frames);

}  // namespace edof_cli

#endif  // EDOF_CLI_FOCUS_STACK_H_
