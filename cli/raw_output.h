// SPDX-License-Identifier: Apache-2.0
// The composite of a stack of RAW frames, made ready to write: the frames
// are fused in linear light, and the output is linear or sRGB-encoded, with
// the ICC profile that says which.
#ifndef EDOF_CLI_RAW_OUTPUT_H_
#define EDOF_CLI_RAW_OUTPUT_H_

#include <opencv2/core.hpp>
#include <string>

#include "metadata.h"

namespace edof_cli {

enum class RawOutput {
  kSrgb,    // sRGB's transfer curve: what viewers and editors show as meant
  kLinear,  // linear light, sRGB primaries: for further processing
};

// Turns `composite` (16-bit BGR or grey, linear, sRGB primaries) into the
// encoding of `output` and gives `metadata` that encoding's profile in
// place of the reference frame's. Returns false with `error` naming `path`
// if the colour engine fails.
bool FinishRawComposite(RawOutput output, const std::string& path,
                        cv::Mat* composite, Metadata* metadata,
                        std::string* error);

}  // namespace edof_cli

#endif  // EDOF_CLI_RAW_OUTPUT_H_
