// SPDX-License-Identifier: Apache-2.0
// PNG files decoded with libpng, as OpenCV's imread decodes them unchanged
// (8 or 16 bits; grey, BGR, or BGRA for alpha and transparency), but with
// every error and warning about the data caught instead of lost: a CRC that
// does not match, a file that ends early, image data that does not inflate.
#ifndef EDOF_CLI_PNG_DECODER_H_
#define EDOF_CLI_PNG_DECODER_H_

#include <cstdio>

#include "decoding.h"

namespace edof_cli {

// Decodes the PNG file `file` from its start. Damaged data is read on as far
// as libpng can; what could not be decoded stays 0. Throws when short of
// memory. Decodes into `spare` where it fits (PixelBuffer).
Decoding DecodePng(FILE* file, const HeaderCheck& check,
                   cv::Mat spare = cv::Mat());

}  // namespace edof_cli

#endif  // EDOF_CLI_PNG_DECODER_H_
