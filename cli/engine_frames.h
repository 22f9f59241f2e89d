// SPDX-License-Identifier: Apache-2.0
// What the commands that drive the engine share: frames described to it as
// OpenCV decodes them, and its messages in the files' names.
#ifndef EDOF_CLI_ENGINE_FRAMES_H_
#define EDOF_CLI_ENGINE_FRAMES_H_

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "edof_stack.h"
#include "image_reader.h"

namespace edof_cli {

// An image as OpenCV decodes it (BGR order), as the engine takes frames.
EdofFrame FrameOf(const cv::Mat& image);

// An engine message with each "frame N" turned into that frame's name; a
// message that starts with no frame is said of `otherwise`.
std::string NameFrames(const std::string& text,
                       const std::vector<FrameFile>& frames,
                       const std::string& otherwise);

}  // namespace edof_cli

#endif  // EDOF_CLI_ENGINE_FRAMES_H_
