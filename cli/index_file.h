// SPDX-License-Identifier: Apache-2.0
// The chosen frame per pixel as a file: 16-bit grey PNG or TIFF whose
// samples are frame numbers, 0 for the first frame. `edof stack --depth`
// writes it, `edof fuse --index` reads it back exactly.
#ifndef EDOF_CLI_INDEX_FILE_H_
#define EDOF_CLI_INDEX_FILE_H_

#include <opencv2/core.hpp>
#include <string>

namespace edof_cli {

// What an index file may be, said when a name has another extension.
extern const char kIndexFormats[];

// Whether `path`'s extension names a format that holds an index exactly.
bool HoldsIndex(const std::string& path);

// Reads `path` into `index` (CV_16UC1). False with `error` naming the file
// when it cannot be read or holds no index (an 8-bit or colour picture).
bool ReadIndex(const std::string& path, cv::Mat* index, std::string* error);

// The index of a stack of `frames` as a picture (BGR): frame i as
// round(255 i / (n - 1)) colour-mapped from dark blue to yellow (viridis); a
// single frame's is that of 0 throughout.
cv::Mat DepthPicture(const cv::Mat& index, int frames);

}  // namespace edof_cli

#endif  // EDOF_CLI_INDEX_FILE_H_
