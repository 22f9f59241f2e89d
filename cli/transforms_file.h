// SPDX-License-Identifier: Apache-2.0
// The registration that `edof stack --transforms` wrote, read back for
// `edof fuse`.
#ifndef EDOF_CLI_TRANSFORMS_FILE_H_
#define EDOF_CLI_TRANSFORMS_FILE_H_

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "edof_stack.h"

namespace edof_cli {

struct StackTransforms {
  int reference = 0;
  cv::Rect covered;
  std::vector<EdofTransform> transforms;  // gains in BGR(A) order
  std::vector<std::string> files;         // as the file names them
};

// Reads `path` (TransformsJson's form) for frames decoded in BGR order, of
// `channels` channels. False with `error` ("t.json: ...") when the file
// cannot be read or is not such a registration.
bool ReadTransforms(const std::string& path, int channels, StackTransforms* out,
                    std::string* error);

}  // namespace edof_cli

#endif  // EDOF_CLI_TRANSFORMS_FILE_H_
