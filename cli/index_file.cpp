// SPDX-License-Identifier: Apache-2.0
#include "index_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "image_writer.h"

namespace edof_cli {

// Reads frame numbers back from a file and turns an index in memory into a colour picture.
// HoldsIndex judges by the extension alone, ReadIndex by the decoded pixels, so a .png can pass
// the first and fail the second.
const char kIndexFormats[] =
    "the frame numbers are written as 16-bit .png, .tif or .tiff "
    "(--depth-color FILE writes a picture in any format)";

bool HoldsIndex(const std::string& path) {
  const std::string ext = Extension(path);
  return ext == ".png" || ext == ".tif" || ext == ".tiff";
}

bool ReadIndex(const std::string& path, cv::Mat* index, std::string* error) {
  // Opened only for errno's text, since imread gives an empty image without saying why.
  if (FILE* file = std::fopen(path.c_str(), "rb")) {
    std::fclose(file);
  } else {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  try {
    *index = cv::imread(path, cv::IMREAD_UNCHANGED);
  } catch (const cv::Exception&) {
    index->release();
  }
  if (index->empty()) {
    *error = path + ": not an image that can be read";
    return false;
  }
  if (index->type() != CV_16UC1) {
    *error = path + ": not an index of frame numbers (a " +
             std::to_string(index->depth() == CV_16U ? 16 : 8) + "-bit " +
             (index->channels() == 1 ? "grey" : "colour") +
             " image; edof stack --depth writes 16-bit grey frame numbers)";
    // Released so that the caller is not left with pixels of another type.
    index->release();
    return false;
  }
  return true;
}

cv::Mat DepthPicture(const cv::Mat& index, int frames) {
  cv::Mat depth;
  // With 5 frames the scale is 63.75, so frame 1 becomes 64 and frame 4 becomes 255. A single
  // frame would divide by zero.
  const double scale = frames > 1 ? 255.0 / (frames - 1) : 0.0;
  index.convertTo(depth, CV_8U, scale);  // rounds to nearest
  cv::applyColorMap(depth, depth, cv::COLORMAP_VIRIDIS);
  return depth;
}

}  // namespace edof_cli
