// SPDX-License-Identifier: Apache-2.0
// Reading the input images: one frame per single-image file and one per page
// of a multi-page TIFF, decoded by OpenCV (TIFF colour with alpha by libtiff,
// as stored) and turned upright by their EXIF orientation.
#ifndef EDOF_CLI_IMAGE_READER_H_
#define EDOF_CLI_IMAGE_READER_H_

#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace edof_cli {

struct FrameFile {
  std::string path;
  int page = -1;        // page of a multi-page TIFF (from 0), -1 for a file
  int orientation = 1;  // a multi-page TIFF's EXIF orientation
  // How messages name the frame: "PATH", or "PATH page N" (N from 1).
  std::string name() const;
};

// The frames of `inputs`, in order. Fails with one line naming the file if
// one cannot be opened.
bool ListFrames(const std::vector<std::string>& inputs,
                std::vector<FrameFile>* frames, std::string* error);

// Decodes a frame at its own depth and channel count (8 or 16 bits; grey,
// BGR or BGRA), upright. Sets `error` ("NAME: cannot read image (REASON)",
// "NAME: not enough memory", ...) and returns false on failure.
bool ReadFrame(const FrameFile& frame, cv::Mat* image, std::string* error);

// Turns `image` upright from EXIF orientation `orientation` (1 to 8).
void ApplyOrientation(int orientation, cv::Mat* image);

}  // namespace edof_cli

#endif  // EDOF_CLI_IMAGE_READER_H_
