// Reading images for the focus measure and writing results without ever
// leaving a partial file behind.
#ifndef EDOF_CLI_IMAGE_FILES_H_
#define EDOF_CLI_IMAGE_FILES_H_

#include <opencv2/core.hpp>
#include <string>

namespace edof_cli {

// Reads an image at its own depth and channel count (8 or 16 bits; grey,
// colour or colour with alpha). Sets `error` and returns false on failure.
bool ReadImage(const std::string& path, cv::Mat* image, std::string* error);

// The 8-bit three-channel image whose focus map is computed: 16-bit values
// reduced to 8 bits, grey widened to three channels, alpha dropped.
cv::Mat FocusInput(const cv::Mat& image);

// Writes `image` to a temporary file beside `path`, then renames it over
// `path`. On failure nothing is left behind; `error` says why.
bool WriteImageAtomically(const std::string& path, const cv::Mat& image,
                          std::string* error);

// Whether `path` can be written as an image: its directory exists and is
// writable, it is not a directory, and its extension names a format. Lets a
// command fail before it does any work.
bool CheckWritable(const std::string& path, std::string* error);

// The lower-cased extension of `path`, with its dot ("" if none).
std::string Extension(const std::string& path);

}  // namespace edof_cli

#endif  // EDOF_CLI_IMAGE_FILES_H_
