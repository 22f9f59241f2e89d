// SPDX-License-Identifier: Apache-2.0
// The engine's fusion from a given index over frames decoded from their
// files: what `edof fuse` writes and what `edof review` shows and saves.
#ifndef EDOF_CLI_FUSE_FRAMES_H_
#define EDOF_CLI_FUSE_FRAMES_H_

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "edof_stack.h"
#include "file_stamp.h"
#include "image_reader.h"

namespace edof_cli {

// The composite of `index` (CV_16UC1, the frames' size) over `frames`, all
// of `kind` (as FrameOf describes them), each matched and resampled by
// `transforms` (one per frame, or empty for every frame as it is), damaged
// frames used with `allow_damaged`; each file must still be as `stamps`
// found it. False with `error` naming the file at fault (`index_name` for
// the index). `first_frame`: frame 0 as the caller decoded it already (not
// decoded again), or empty.
bool FuseFrames(const std::vector<FrameFile>& frames, const EdofFrame& kind,
                const cv::Mat& index,
                const std::vector<EdofTransform>& transforms, int threads,
                bool allow_damaged, const std::vector<FileStamp>& stamps,
                const std::string& index_name, cv::Mat* composite,
                std::string* error, const cv::Mat& first_frame = cv::Mat());

}  // namespace edof_cli

#endif  // EDOF_CLI_FUSE_FRAMES_H_
