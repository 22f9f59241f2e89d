// SPDX-License-Identifier: Apache-2.0
// PNG compressed on every core: libpng filters and deflates on one thread
// (about 0.6 s for a 24-megapixel composite, 1.5 s at 16 bits), so the rows
// are filtered side by side, the filtered stream is deflated in chunks side
// by side (each chunk primed with the 32 KiB before it as its dictionary,
// ended on a byte boundary by a sync flush, the last one finished) and the
// chunks are written in order, as one zlib stream whose Adler-32 is combined
// from theirs. The deflate settings are those of OpenCV's own encoder
// (zlib's fastest level, run-length matching); rows of 8-bit samples take
// the filter that libpng's heuristic would choose (the one whose bytes lie
// nearest zero: 5% smaller files of photographs than OpenCV's Sub filter on
// every row), rows of 16-bit samples the Sub filter (the heuristic, which
// weighs low bytes as high ones, measures worse there).
#ifndef EDOF_CLI_PNG_WRITER_H_
#define EDOF_CLI_PNG_WRITER_H_

#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace edof_cli {

// Filtered bytes deflated by one task. Fixed, so that the file is the same
// whatever the number of threads.
constexpr size_t kPngChunkBytes = 1 << 20;

// Whether EncodePng takes `image`: 8 or 16 bits, 1, 3 or 4 channels.
bool PngWriterTakes(const cv::Mat& image);

// `image` (in OpenCV's channel order: blue first) as a PNG into `bytes`,
// compressed on OpenCV's threads. Returns false with `reason` (plain words)
// if it cannot.
bool EncodePng(const cv::Mat& image, std::vector<unsigned char>* bytes,
               std::string* reason);

}  // namespace edof_cli

#endif  // EDOF_CLI_PNG_WRITER_H_
