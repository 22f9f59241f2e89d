// SPDX-License-Identifier: Apache-2.0
// Reading the input images: one frame per single-image file and one per page
// of a multi-page TIFF, decoded by libpng, libjpeg, libtiff (with alpha, as
// stored) or OpenCV (the other formats, and the rest of TIFF), and turned
// upright by their EXIF orientation. Only regular files are read: a FIFO or
// a device could block or never end. What a decoder says about damaged data
// fails the frame, or with `allow_damaged` is a warning.
#ifndef EDOF_CLI_IMAGE_READER_H_
#define EDOF_CLI_IMAGE_READER_H_

#include <cstdint>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace edof_cli {

// The most pixels an image may have, as OpenCV's decoders allow
// (CV_IO_MAX_IMAGE_PIXELS): the program's own decoders keep to it too.
constexpr uint64_t kMostPixels = uint64_t{1} << 30;

struct FrameFile {
  std::string path;
  int page = -1;        // page of a multi-page TIFF (from 0), -1 for a file
  int orientation = 1;  // a multi-page TIFF's EXIF orientation
  // How messages name the frame: "PATH", or "PATH page N" (N from 1).
  std::string name() const;
};

// The frames of `inputs`, in order. Fails with one line naming the file if
// one cannot be opened, or if the pages of a TIFF cannot all be counted for
// damage (with `allow_damaged`, a line for `warnings` and the pages found).
bool ListFrames(const std::vector<std::string>& inputs, bool allow_damaged,
                std::vector<FrameFile>* frames, std::string* error,
                std::vector<std::string>* warnings);

// Decodes a frame at its own depth and channel count (8 or 16 bits; grey,
// BGR or BGRA), upright. Sets `error` ("NAME: cannot read image (REASON)",
// "NAME: damaged image (WHAT THE DECODER SAID)", "NAME: image too large:
// ...", "NAME: not enough memory", ...) and returns false on failure. With
// `allow_damaged` a damaged image that decoded is used: `warning` (may be
// null) is then "NAME: damaged image (...), used as decoded". A PNG or JPEG
// frame is decoded into the buffer that `image` holds on entry, an earlier
// frame's, if it fits (PixelBuffer in decoding.h).
bool ReadFrame(const FrameFile& frame, bool allow_damaged, cv::Mat* image,
               std::string* error, std::string* warning);

// Turns `image` upright from EXIF orientation `orientation` (1 to 8).
void ApplyOrientation(int orientation, cv::Mat* image);

}  // namespace edof_cli

#endif  // EDOF_CLI_IMAGE_READER_H_
