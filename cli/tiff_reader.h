// SPDX-License-Identifier: Apache-2.0
// Reading TIFF pages of colour with alpha as their samples are stored.
// OpenCV decodes 8-bit TIFFs through libtiff's RGBA interface, which
// multiplies the colour of unassociated alpha by the alpha; the composite
// has to keep the colours that the frames hold.
#ifndef EDOF_CLI_TIFF_READER_H_
#define EDOF_CLI_TIFF_READER_H_

#include <opencv2/core.hpp>
#include <string>

namespace edof_cli {

// Decodes page `page` (from 0) of the TIFF at `path` into BGRA at its own
// depth if the page is RGB with one extra sample (alpha, associated or not),
// 8 or 16 bits unsigned, interleaved. Returns false with `image` untouched
// for any other page, and for one that libtiff cannot decode: OpenCV reads
// those. Throws when short of memory.
bool ReadTiffWithAlpha(const std::string& path, int page, cv::Mat* image);

}  // namespace edof_cli

#endif  // EDOF_CLI_TIFF_READER_H_
