// SPDX-License-Identifier: Apache-2.0
// JPEG files decoded with libjpeg, as OpenCV's imread decodes them unchanged
// (grey, or BGR; CMYK turned into BGR), but with every warning about the
// data caught instead of lost: a file that ends early, corrupt entropy-coded
// data, bytes where a marker should be.
#ifndef EDOF_CLI_JPEG_DECODER_H_
#define EDOF_CLI_JPEG_DECODER_H_

#include <cstdio>

#include "decoding.h"

namespace edof_cli {

// Decodes the JPEG file `file` from its start. Damaged data is read on as
// far as libjpeg can (it fills what is missing with grey). Throws when short
// of memory. Decodes into `spare` where it fits (PixelBuffer).
Decoding DecodeJpeg(FILE* file, const HeaderCheck& check,
                    cv::Mat spare = cv::Mat());

}  // namespace edof_cli

#endif  // EDOF_CLI_JPEG_DECODER_H_
