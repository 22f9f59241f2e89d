// SPDX-License-Identifier: Apache-2.0
// JPEG encoded on every core: libjpeg encodes on one thread (about 75 ms
// for a 24-megapixel composite), so bands of whole MCU rows are encoded side
// by side with the settings of OpenCV's own encoder (its quality, libjpeg's
// default 2x2 chroma subsampling and tables, baseline Huffman coding), and
// their entropy-coded data is spliced into one file behind the first band's
// header, a restart marker between bands. A band's downsampling sees its own
// rows only, and each restart starts the DC prediction afresh as each band
// did, so the file holds the coefficients of a one-thread encode, and
// decodes to its pixels.
#ifndef EDOF_CLI_JPEG_WRITER_H_
#define EDOF_CLI_JPEG_WRITER_H_

#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace edof_cli {

// About as many pixels as a band holds. Fixed, so that the file is the same
// whatever the number of threads.
constexpr size_t kJpegBandPixels = 512 * 1024;

// Whether EncodeJpeg takes `image`: 8 bits, 1, 3 or 4 channels (the fourth
// left out), at most 65535 pixels a side.
bool JpegWriterTakes(const cv::Mat& image);

// `image` (in OpenCV's channel order: blue first) as a JPEG of `quality` (1
// to 100) into `bytes`, encoded on OpenCV's threads. Returns false with
// `reason` (plain words) if it cannot.
bool EncodeJpeg(const cv::Mat& image, int quality,
                std::vector<unsigned char>* bytes, std::string* reason);

}  // namespace edof_cli

#endif  // EDOF_CLI_JPEG_WRITER_H_
