// SPDX-License-Identifier: Apache-2.0
// TIFF with deflate compressed on every core: libtiff's deflate codec runs
// on one thread (1.4 s for a 24-megapixel composite, more than the rest of
// writing), so the strips are differenced and compressed here side by side,
// then handed to libtiff as they are, in order. The file holds what OpenCV's
// own encoder writes (the same tags, horizontal differencing, zlib's default
// level), in strips of about kTiffStripBytes.
#ifndef EDOF_CLI_TIFF_WRITER_H_
#define EDOF_CLI_TIFF_WRITER_H_

#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace edof_cli {

constexpr size_t kTiffStripBytes = 256 * 1024;

// Whether EncodeDeflateTiff takes `image`: 8 or 16 bits, 1, 3 or 4 channels.
bool DeflateTiffTakes(const cv::Mat& image);

// `image` (in OpenCV's channel order: blue first) as a deflate-compressed
// TIFF into `bytes`, compressed on OpenCV's threads. Returns false with
// `reason` (plain words) if it cannot.
bool EncodeDeflateTiff(const cv::Mat& image, std::vector<unsigned char>* bytes,
                       std::string* reason);

}  // namespace edof_cli

#endif  // EDOF_CLI_TIFF_WRITER_H_
