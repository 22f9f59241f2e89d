// SPDX-License-Identifier: Apache-2.0
// The registration of a stack, as JSON for users and tests to check.
#ifndef EDOF_CLI_TRANSFORMS_JSON_H_
#define EDOF_CLI_TRANSFORMS_JSON_H_

#include <string>
#include <vector>

#include "edof_stack.h"
#include "image_reader.h"

namespace edof_cli {

// {"reference": R, "resampled": B, "covered": {"x", "y", "width",
// "height"}, "frames": [{"index", "file", ("page",) "reference_to_frame",
// "frame_to_reference", "corner_motion", "gain"}, ...]}: per frame the 2x3
// matrix that maps a pixel (x, y) of the result, the reference's geometry,
// to the frame's pixel, its inverse, the distance in pixels between each
// corner of the result and its place in the frame (top left, top right,
// bottom right, bottom left), and the gain in linear light that matched
// each of its channels to the reference's exposure (grey; or red, green,
// blue, and alpha at 1: the order of the files, whatever order the frames
// were decoded in). Pages of a multi-page TIFF count from 1. `transforms`
// come from frames decoded in BGR order, of `channels` channels.
std::string TransformsJson(const std::vector<FrameFile>& frames,
                           const std::vector<EdofTransform>& transforms,
                           const EdofStackResult& result, int channels);

}  // namespace edof_cli

#endif  // EDOF_CLI_TRANSFORMS_JSON_H_
